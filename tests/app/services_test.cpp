// The start-up registrations give every routed command and the chat's /load a
// handler of the kind its route runs.

#include <gtest/gtest.h>

#include <variant>

#include "app/services.hpp"
#include "quarvo/chat_command_handlers.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/rich_input_box.hpp"

namespace {

namespace ch = quarvo::command_handlers;

TEST(Services, EveryRoutedCommandHasAHandlerOfItsRoutesKind) {
  quarvo::app::register_services();
  for (const auto& route : quarvo::COMMAND_ROUTES()) {
    const ch::Handler* handler = nullptr;
    ASSERT_NO_THROW(handler = &ch::handler(route.handler)) << route.command;
    if (route.runs == quarvo::CommandRuns::DIRECT) {
      EXPECT_TRUE(std::holds_alternative<ch::DirectHandler>(*handler)) << route.command;
    } else {
      EXPECT_TRUE(std::holds_alternative<ch::BackgroundHandler>(*handler)) << route.command;
    }
  }
  EXPECT_TRUE(quarvo::chat_command_handlers::find_load_handler());
}

}  // namespace
