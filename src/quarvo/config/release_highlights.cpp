/*
 * Holds the five highlight sentences as string views over static literals.
 */
#include "quarvo/config/release_highlights.hpp"

namespace quarvo::config {

// The size 5 also appears in the header's declaration, so both must change together.
const std::array<std::string_view, 5> RELEASE_HIGHLIGHTS = {
    "Multiple large paste operations supported in text inputs.",
    "/epic to decompose an epic into smaller goals.",
    "/load-goals to work on multiple goals defined in a file.",
    "Support for Gemini 3.8 Flash, GPT 6.1 and fast service tiers.",
    "MCP support for tools and resources.",
};

}  // namespace quarvo::config
