#pragma once

// The start-up check for a newer published release: the installed version
// against the newest version on the package index, and the upgrade hint that
// depends on whether pipx manages the installation.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::release_probe {

// Announces a newer release in yellow; everything else goes to the log. Raises
// only cancellation.
aio::Task<void> newer_release_probe();

// Whether "pipx list" (run when pipx is on the search path) lists the product.
// Raises only cancellation.
aio::Task<bool> _pipx_manages_package();

namespace detail {

// A version number of the package index's version scheme: [N!]N(.N)*[{a|b|rc}N][.postN][.devN][+local].
class Version {
 public:
  // Throws std::invalid_argument for a text the scheme does not accept.
  explicit Version(std::string_view text);
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

 private:
  // Numbers are kept as digit texts without leading zeros, so any size compares.
  std::string epoch_;
  std::vector<std::string> release_;  // trailing zeros dropped
  int pre_rank_ = 0;                  // dev-only: -1; a: 0, b: 1, rc: 2; none: 3
  std::string pre_number_;
  bool has_post_ = false;
  std::string post_number_;
  bool has_dev_ = false;
  std::string dev_number_;
  std::vector<std::string> local_;  // lower-cased segments
};

// The check with the installed version (empty: not installed) and the index's base address.
aio::Task<void> check_for_newer_release(std::string installed_version, std::string index_base_url);

// Whether an executable file called `name` is on $PATH.
bool on_search_path(std::string_view name);

}  // namespace detail

}  // namespace quarvo::release_probe

QUARVO_EXPORT_END
