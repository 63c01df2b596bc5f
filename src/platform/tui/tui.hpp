#pragma once

// The terminal UI toolkit: terminal, input decoding, cells and rendering,
// style sheets, widgets and the application.

#include "platform/tui/app.hpp"
#include "platform/tui/css.hpp"
#include "platform/tui/input.hpp"
#include "platform/tui/log.hpp"
#include "platform/tui/renderer.hpp"
#include "platform/tui/surface.hpp"
#include "platform/tui/terminal.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/tui/widget.hpp"
