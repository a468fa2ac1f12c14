// The installed unit files as systemd reads them: `systemd-analyze verify`
// finds nothing to say about them, and the service's sandbox keeps its
// exposure score low. A test entry of its own (cmake/checks.cmake), shown
// as skipped where systemd-analyze is missing.
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "install_support.h"

using namespace install_test;

TEST(InstallUnits, PassSystemdVerify) {
  if (!HaveCommand("systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze is not installed: the unit files were NOT verified";
  InstalledTree tree;
  ASSERT_EQ(tree.result().status, 0) << tree.result().output;
  // verify reports unknown keys and bad values as warnings with exit status 0:
  // any output at all counts as a failure.
  // Every unit the install put there; a template as one of its instances.
  std::string units;
  for (const auto& e : std::filesystem::directory_iterator(tree.Path("lib/systemd/system"))) {
    std::string name = e.path().filename().string();
    if (size_t at = name.find("@."); at != std::string::npos) name.insert(at + 1, "site-a");
    units += " ./" + name;
  }
  CommandResult r = RunCommand("cd '" + tree.Path("lib/systemd/system") +
                               "' && systemd-analyze verify" + units);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");

  CommandResult security = RunCommand("systemd-analyze security --offline=yes '" +
                                      tree.Unit("vantrel.service") + "'");
  std::smatch m;
  const std::regex level("Overall exposure level for vantrel.service: ([0-9.]+)");
  ASSERT_TRUE(std::regex_search(security.output, m, level)) << security.output;
  std::printf("sandbox exposure of vantrel.service: %s (0 = fully sandboxed, 10 = none)\n",
              m[1].str().c_str());
  EXPECT_LE(std::stod(m[1]), 2.0) << security.output;
}
