// The Debian package: scripts/make-deb.sh on this build tree gives
// vantrel_<version>_<arch>.deb with the stripped server, every unit of
// deploy/, the sysusers entry, the conffile /etc/default/vantrel, the schema
// and its migrations and the database scripts, and a -dbgsym package with
// the server's debug file; lintian reports no error; the maintainer scripts
// make the user and the state folders and reload systemd (run against
// stand-ins for the commands they call, in a mount namespace of their own);
// dpkg installs, upgrades, removes and purges it in a scratch root.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_scripts_support.h"
#include "install_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace db_scripts_test;
using install_test::UnitValues;

namespace {

const std::string kSource = VANTREL_SOURCE_DIR;

// Takes off trailing newlines and spaces only, so "amd64\n" becomes "amd64" and can go into a file
// name; leading blanks stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One package built for the whole suite, extracted.
class DebPackage : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. It only records what the commands gave and asserts
  // nothing itself; SetUp checks the results before each test. The version and the architecture
  // have to be known before the two package paths can be put together.
  static void SetUpTestSuite() {
    dir_ = install_test::MakeTempDir("vantrel-deb");
    CommandResult version = RunCommand(Quote(std::string(VANTREL_BINARY_DIR) + "/vantrel-server") +
                                       " --version");
    // The match points into version.output, so that result has to live until version_ has its
    // copy. When no x.y.z number is found, version_ stays empty and SetUp stops every test.
    std::smatch m;
    const std::regex number("([0-9]+\\.[0-9]+\\.[0-9]+)");
    if (std::regex_search(version.output, m, number)) version_ = m[1];
    arch_ = Trim(RunCommand("dpkg --print-architecture").output);
    build_ = RunCommand(Quote(Script("make-deb.sh")) + " " + Quote(VANTREL_BINARY_DIR) + " " +
                        Quote(dir_));
    // The file names are worked out, not searched for: version 1.2.3 on amd64 has to give
    // vantrel_1.2.3_amd64.deb. A package built under another name therefore fails the exists
    // checks in SetUp.
    deb_ = dir_ + "/vantrel_" + version_ + "_" + arch_ + ".deb";
    dbgsym_ = dir_ + "/vantrel-dbgsym_" + version_ + "_" + arch_ + ".deb";
    // The package's files go to root/, its control files and maintainer scripts to control/, and
    // the debug package to dbgsym/. The && chain stops at the first failure, and SetUp notices a
    // missing root/usr/bin.
    RunCommand("dpkg-deb -x " + Quote(deb_) + " " + Quote(dir_ + "/root") + " && dpkg-deb -e " +
               Quote(deb_) + " " + Quote(dir_ + "/control") + " && dpkg-deb -x " + Quote(dbgsym_) +
               " " + Quote(dir_ + "/dbgsym"));
  }
  static void TearDownTestSuite() {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A failed ASSERT here keeps the test's body from running. The version comes first because both
  // package paths are made from it; the build's output goes with the later checks to show why a
  // file is absent.
  void SetUp() override {
    ASSERT_FALSE(version_.empty());
    ASSERT_EQ(build_.status, 0) << build_.output;
    ASSERT_TRUE(fs::exists(deb_)) << build_.output;
    ASSERT_TRUE(fs::exists(dbgsym_)) << build_.output;
    ASSERT_TRUE(fs::is_directory(Root("usr/bin")));
  }
  // Takes the path without a leading slash: "usr/bin" gives <dir_>/root/usr/bin, in the extracted
  // tree and not on the host.
  static std::string Root(const std::string& relative) { return dir_ + "/root/" + relative; }
  // Asked for a single field, dpkg-deb prints the bare value without its name, so the trimmed
  // output can be compared directly. The name goes into the command unquoted and has to be a plain
  // word.
  static std::string Field(const std::string& deb, const std::string& name) {
    return Trim(RunCommand("dpkg-deb -f " + Quote(deb) + " " + name).output);
  }

  // Static because gtest makes a new fixture object for each test, while the build and the
  // extraction are done once. Tests also write below dir_ (stubs, calls.log, scratch), and the
  // suite's teardown removes it all together.
  static std::string dir_, version_, arch_, deb_, dbgsym_;
  static CommandResult build_;
};
std::string DebPackage::dir_, DebPackage::version_, DebPackage::arch_, DebPackage::deb_,
    DebPackage::dbgsym_;
CommandResult DebPackage::build_;

}  // namespace

TEST_F(DebPackage, ControlFields) {
  EXPECT_EQ(Field(deb_, "Package"), "vantrel");
  EXPECT_EQ(Field(deb_, "Version"), version_);
  EXPECT_EQ(Field(deb_, "Architecture"), arch_);
  const std::string depends = Field(deb_, "Depends");
  // Looked up as substrings, so a version bound behind a name, as in "libc6 (>= 2.1)", does not
  // matter.
  for (const char* dep : {"libmariadb3", "libc6", "libstdc++6", "adduser", "mariadb-client"}) {
    SCOPED_TRACE(dep);
    EXPECT_NE(depends.find(dep), std::string::npos) << depends;
  }
  // The whole file is compared, so a second conffile would fail this as much as a missing one.
  EXPECT_EQ(ReadFile(dir_ + "/control/conffiles"), "/etc/default/vantrel\n");
  EXPECT_EQ(Field(dbgsym_, "Package"), "vantrel-dbgsym");
  EXPECT_EQ(Field(dbgsym_, "Depends"), "vantrel (= " + version_ + ")");
  // Every file as the md5sums list says.
  CommandResult sums = RunCommand("cd " + Quote(dir_ + "/root") + " && md5sum --quiet -c " +
                                  Quote(dir_ + "/control/md5sums"));
  EXPECT_EQ(sums.status, 0) << sums.output;
}

TEST_F(DebPackage, HoldsTheServerUnitsSchemaAndScripts) {
  // Only the files without a counterpart to list are written out here. Units and migrations are
  // added from the source tree below, so a new one there is expected in the package without a
  // change to this test.
  std::vector<std::string> expected = {
      "usr/lib/sysusers.d/vantrel.conf", "usr/share/vantrel/templates/index.html",
      "usr/share/vantrel/schema/sensor_data.sql", "usr/share/doc/vantrel/copyright",
      "usr/share/doc/vantrel/changelog.gz", "usr/share/doc/vantrel/README.md",
      "usr/share/man/man8/vantrel-server.8.gz"};
  for (const auto& e : fs::directory_iterator(kSource + "/deploy")) {
    const std::string name = e.path().filename().string();
    // Other files of deploy/ are passed over; vantrel.default, for one, is installed under another
    // name and compared by content further down.
    if (e.path().extension() == ".service" || e.path().extension() == ".timer")
      expected.push_back("lib/systemd/system/" + name);
  }
  for (const auto& e : fs::directory_iterator(kSource + "/schema/migrations"))
    expected.push_back("usr/share/vantrel/schema/migrations/" + e.path().filename().string());
  for (const std::string& file : expected) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(Root(file)));
  }
  EXPECT_EQ(ReadFile(Root("etc/default/vantrel")), ReadFile(kSource + "/deploy/vantrel.default"));
  EXPECT_EQ(ReadFile(Root("usr/share/vantrel/schema/migrations/001_tables.sql")),
            ReadFile(kSource + "/schema/migrations/001_tables.sql"));
  for (const char* script : {"migrate.sh", "backup.sh", "restore.sh", "retention.sh"}) {
    SCOPED_TRACE(script);
    // Existence is not enough for a script that is run directly. Even for root, X_OK on a regular
    // file needs at least one execute bit.
    EXPECT_EQ(access(Root(std::string("usr/share/vantrel/scripts/") + script).c_str(), X_OK), 0);
  }
  for (const char* mount : {"usr/share/vantrel/logs", "usr/share/vantrel/spool"}) {
    SCOPED_TRACE(mount);
    // is_directory has to come first: is_empty throws on a path that does not exist.
    EXPECT_TRUE(fs::is_directory(Root(mount)) && fs::is_empty(Root(mount)));
  }
  // The units name the package's paths only.
  const std::string unit = ReadFile(Root("lib/systemd/system/vantrel.service"));
  // Compared with a list of exactly one value, so an additional ExecStart would fail too.
  EXPECT_EQ(UnitValues(unit, "ExecStart"), std::vector<std::string>{"/usr/bin/vantrel-server"});
  EXPECT_EQ(UnitValues(unit, "WorkingDirectory"), std::vector<std::string>{"/usr/share/vantrel"});
  EXPECT_EQ(UnitValues(ReadFile(Root("lib/systemd/system/vantrel-retention.service")), "ExecStart"),
            std::vector<std::string>{"/usr/share/vantrel/scripts/retention.sh"});
  for (const auto& e : fs::directory_iterator(Root("lib/systemd/system"))) {
    SCOPED_TRACE(e.path().filename().string());
    EXPECT_EQ(ReadFile(e.path().string()).find("/usr/local/"), std::string::npos);
  }
}

TEST_F(DebPackage, StrippedServerWithItsDebugFileApart) {
  const std::string server = Root("usr/bin/vantrel-server");
  const std::string sections = RunCommand("readelf -S --wide " + Quote(server)).output;
  EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << "not stripped";
  EXPECT_EQ(sections.find(".symtab"), std::string::npos) << "not stripped";
  EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos);
  // The bound is a quarter of the build tree's server: at 40 MB there, the packaged one has to be
  // below 10 MB. It relies on the build tree's binary carrying its debug information.
  EXPECT_LT(fs::file_size(server), fs::file_size(std::string(VANTREL_BINARY_DIR) + "/vantrel-server") / 4);
  CommandResult run = RunCommand(Quote(server) + " --version");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(version_), std::string::npos) << run.output;

  std::smatch m;
  // Kept in a named string because the match holds iterators into it; a temporary would be gone
  // before m[1] is read.
  const std::string notes = RunCommand("readelf -n " + Quote(server)).output;
  ASSERT_TRUE(std::regex_search(notes, m, std::regex("Build ID: ([0-9a-f]+)"))) << notes;
  const std::string id = m[1];
  // Debuggers look up a debug file by build ID, with the first two hex digits as the folder: ID
  // ab12cd is found at .build-id/ab/12cd.debug.
  const std::string debug = dir_ + "/dbgsym/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" +
                            id.substr(2) + ".debug";
  ASSERT_TRUE(fs::exists(debug));
  // Three things tie the two packages together: the file really has the debug information, it
  // carries the server's build ID, and the debug package's Build-Ids field names that ID and no
  // other.
  EXPECT_NE(RunCommand("readelf -S --wide " + Quote(debug)).output.find(".debug_info"), std::string::npos);
  EXPECT_NE(RunCommand("readelf -n " + Quote(debug)).output.find(id), std::string::npos);
  EXPECT_EQ(Field(dbgsym_, "Build-Ids"), id);
}

TEST_F(DebPackage, LintianFindsNoError) {
  // A missing lintian fails the test instead of skipping it, so the check cannot drop out
  // unnoticed.
  ASSERT_TRUE(install_test::HaveCommand("lintian"))
      << "lintian is missing: scripts/install-deps.sh --test installs it";
  CommandResult r = RunCommand("lintian --fail-on error " + Quote(deb_) + " " + Quote(dbgsym_));
  EXPECT_EQ(r.status, 0) << r.output;
  // Matches "E: " only at the start of the output or after a newline, so the same letters inside a
  // message do not count as an error.
  EXPECT_FALSE(std::regex_search(r.output, std::regex("(^|\n)E: "))) << r.output;
}

// The maintainer scripts, with every command they change the system with
// replaced by a stand-in that logs its arguments, in a mount namespace whose
// /run is empty or holds a running systemd's marker.
TEST_F(DebPackage, MaintainerScriptsMakeTheUserTheFoldersAndReloadSystemd) {
  const std::string bin = dir_ + "/stubs";
  const std::string log = dir_ + "/calls.log";
  fs::create_directories(bin);
  auto stub = [&](const std::string& tool) {
    std::ofstream(bin + "/" + tool) << "#!/bin/sh\necho \"" << tool << " $*\" >> " << Quote(log) << "\n";
    fs::permissions(bin + "/" + tool, fs::perms::owner_all);
  };
  // With rm and install among them, the scripts' calls by plain name delete and create nothing on
  // the host.
  for (const char* tool : {"systemd-sysusers", "install", "systemctl", "adduser", "rm"}) stub(tool);
  // getent finds no user, so the fallback makes one.
  std::ofstream(bin + "/getent") << "#!/bin/sh\nexit 2\n";
  fs::permissions(bin + "/getent", fs::perms::owner_all);

  struct Case {
    const char* label;
    const char* script;
    const char* arg;
    bool systemdRunning;
    bool sysusers;  // systemd-sysusers there (else PATH holds only the other stand-ins)
    std::string calls;
  };
  const std::string folders =
      "install -d -m 0750 -o vantrel -g vantrel /var/lib/vantrel\n"
      "install -d -m 0750 -o vantrel -g vantrel /var/log/vantrel\n";
  const Case cases[] = {
      {"install under systemd", "postinst", "configure", true, true,
       "systemd-sysusers vantrel.conf\n" + folders + "install -d -m 0700 /etc/vantrel\n"
       "systemctl daemon-reload\n"},
      {"install without systemd-sysusers, systemd not running", "postinst", "configure", false,
       false,
       "adduser --system --group --no-create-home --home /nonexistent --shell /usr/sbin/nologin "
       "vantrel\n" + folders + "install -d -m 0700 /etc/vantrel\n"},
      {"removal", "prerm", "remove", true, true,
       "systemctl stop vantrel.service vantrel-logclean.timer vantrel-retention.timer\n"
       "systemctl stop vantrel@*.service vantrel-retention@*.timer\n"
       "systemctl disable vantrel.service vantrel-logclean.timer vantrel-retention.timer\n"},
      {"upgrade: nothing stops", "prerm", "upgrade", true, true, ""},
      {"removed", "postrm", "remove", true, true, "systemctl daemon-reload\n"},
      {"purged", "postrm", "purge", false, true, "rm -rf /var/log/vantrel\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(log);
    // Made anew and empty for each case, so a script that calls nothing leaves an empty file to
    // compare, and no lines of the case before remain.
    std::ofstream(log).close();
    if (c.sysusers) stub("systemd-sysusers"); else fs::remove(bin + "/systemd-sysusers");
    const std::string path = c.sysusers ? bin + ":/usr/bin:/bin" : bin;
    // The mounts are made private before /run is covered, so the tmpfs stays inside the namespace.
    // PATH is set only for the maintainer script's shell: mount and mkdir before it are still the
    // real commands.
    const std::string inner = std::string("mount --make-rprivate / && mount -t tmpfs tmpfs /run && ") +
                              (c.systemdRunning ? "mkdir -p /run/systemd/system && " : "") +
                              "PATH=" + Quote(path) + " /bin/sh " +
                              Quote(dir_ + "/control/" + c.script) + " " + c.arg;
    // The inner command already contains quoted parts; Quote escapes those quotes again, so the
    // outer shell hands it to sh -c as one argument.
    CommandResult r = RunCommand("unshare -m /bin/sh -c " + Quote(inner));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(ReadFile(log), c.calls) << r.output;
  }
  EXPECT_FALSE(fs::exists("/run/systemd/system")) << "the namespace's /run leaked";
}

// The package installed, upgraded, removed and purged by dpkg itself, its
// maintainer scripts included, into a scratch copy of this system: an
// overlay over / in a mount namespace of the test's own, with a tmpfs for
// what is written, entered with chroot. The host's own files, users and
// package database are not touched.
TEST_F(DebPackage, DpkgInstallsUpgradesRemovesAndPurgesItInAScratchRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and chroot";
  const std::string scratch = dir_ + "/scratch";
  // The same path as R in the script below. Seen from the test's own namespace it has to stay
  // without content, which the last check relies on.
  const std::string root = scratch + "/layers/root";
  fs::create_directories(scratch);
  // Taken before and after and compared as a whole, so the test need not know whether the host has
  // the user or these paths. The hash of dpkg's status file shows a change to the package
  // database.
  auto hostState = [] {
    return RunCommand("getent passwd vantrel; sha256sum /var/lib/dpkg/status; "
                      "ls -d /var/lib/vantrel /var/log/vantrel /etc/vantrel /etc/default/vantrel "
                      "/usr/bin/vantrel-server")
        .output;
  };
  const std::string hostBefore = hostState();
  // Takes the scratch folder and the package. Exit codes 90 to 94 tell which step of the
  // preparation failed; from then on each result is printed as "key: value" and a failing dpkg
  // does not stop the rest. Overlay's upper and work folders share one tmpfs, as they must be on
  // the same filesystem. The dpkg logs go to $S, outside that tmpfs, so the test can still read
  // them after the namespace has ended. Installing the same file again serves as the upgrade.
  const std::string script = R"sh(set -u
S=$1 R=$1/layers/root
mount --make-rprivate / || exit 90
mkdir -p "$S/layers" && mount -t tmpfs tmpfs "$S/layers" || exit 91
mkdir "$S/layers/upper" "$S/layers/work" "$R"
mount -t overlay overlay -o "lowerdir=/,upperdir=$S/layers/upper,workdir=$S/layers/work" "$R" || exit 92
mount -t proc proc "$R/proc" && mount --bind /dev "$R/dev" && mount -t tmpfs tmpfs "$R/run" &&
  mount -t tmpfs tmpfs "$R/tmp" || exit 93
cp "$2" "$R/tmp/vantrel.deb" || exit 94
inroot() { chroot "$R" "$@"; }
say() { printf '%s: %s\n' "$1" "$2"; }
there() { if [ -e "$R$1" ]; then echo present; else echo gone; fi; }
inroot dpkg -i /tmp/vantrel.deb >"$S/install.log" 2>&1; say install $?
say status "$(inroot dpkg-query -W -f='${Status}' vantrel)"
say user "$(inroot getent passwd vantrel | cut -d: -f1,6,7)"
say group "$(inroot getent group vantrel | cut -d: -f1)"
say spool "$(inroot stat -c '%U:%G %a' /var/lib/vantrel)"
say logs "$(inroot stat -c '%U:%G %a' /var/log/vantrel)"
say password-folder "$(inroot stat -c '%U:%G %a' /etc/vantrel)"
say version "$(inroot /usr/bin/vantrel-server --version)"
say conffiles "$(inroot dpkg-query -W -f='${Conffiles}' vantrel | awk 'NF { print $1 }' | tr '\n' ' ')"
say unit "$(inroot dpkg -L vantrel | grep -c '/systemd/system/vantrel.service$')"
uid=$(inroot id -u vantrel)
inroot dpkg -i /tmp/vantrel.deb >"$S/upgrade.log" 2>&1; say upgrade $?
say same-user "$( [ "$(inroot id -u vantrel)" = "$uid" ] && echo yes || echo no)"
inroot dpkg -r vantrel >"$S/remove.log" 2>&1; say remove $?
say status-removed "$(inroot dpkg-query -W -f='${Status}' vantrel)"
say binary-removed "$(there /usr/bin/vantrel-server)"
say unit-removed "$(there /lib/systemd/system/vantrel.service)"
say default-removed "$(there /etc/default/vantrel)"
say spool-removed "$(there /var/lib/vantrel)"
inroot dpkg -P vantrel >"$S/purge.log" 2>&1; say purge $?
say default-purged "$(there /etc/default/vantrel)"
say logs-purged "$(there /var/log/vantrel)"
say spool-purged "$(there /var/lib/vantrel)"
say user-purged "$(inroot getent passwd vantrel >/dev/null && echo kept || echo gone)"
)sh";
  std::ofstream(scratch + "/run.sh") << script;
  CommandResult r = RunCommand("unshare -m /bin/sh " + Quote(scratch + "/run.sh") + " " +
                               Quote(scratch) + " " + Quote(deb_));
  // The script ends with a printed result, so a non-zero status means that the namespace or the
  // scratch root was not set up, not that dpkg failed. The checks below would then have nothing to
  // look at.
  ASSERT_EQ(r.status, 0) << r.output;
  std::map<std::string, std::string> got;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    // Split at the first colon followed by a space, so values may hold colons: "user:
    // vantrel:/nonexistent:/usr/sbin/nologin" gives the key "user" and the rest unharmed.
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) got[line.substr(0, colon)] = line.substr(colon + 2);
  }
  auto log = [&](const char* name) { return ReadFile(scratch + "/" + name + ".log"); };
  // A result that was never printed reads as an empty string through operator[], which differs
  // from each expected value and so fails its check.
  EXPECT_EQ(got["install"], "0") << log("install");
  EXPECT_EQ(got["status"], "install ok installed");
  EXPECT_EQ(got["user"], "vantrel:/nonexistent:/usr/sbin/nologin");
  EXPECT_EQ(got["group"], "vantrel");
  // stat's %a leaves out the leading zero: mode 0750 is printed as 750.
  EXPECT_EQ(got["spool"], "vantrel:vantrel 750");
  EXPECT_EQ(got["logs"], "vantrel:vantrel 750");
  EXPECT_EQ(got["password-folder"], "root:root 700");
  EXPECT_EQ(got["version"], "vantrel-server " + version_);
  // The space at the end is the newline after awk's last line, turned into a space by tr; command
  // substitution strips newlines only.
  EXPECT_EQ(got["conffiles"], "/etc/default/vantrel ");
  EXPECT_EQ(got["unit"], "1");
  EXPECT_EQ(got["upgrade"], "0") << log("upgrade");
  EXPECT_EQ(got["same-user"], "yes");
  EXPECT_EQ(got["remove"], "0") << log("remove");
  // dpkg's state for a package whose files are gone while its configuration remains; the purge
  // that follows needs this state to have something left to remove.
  EXPECT_EQ(got["status-removed"], "deinstall ok config-files");
  EXPECT_EQ(got["binary-removed"], "gone");
  EXPECT_EQ(got["unit-removed"], "gone");
  EXPECT_EQ(got["default-removed"], "present") << "a conffile stays until the purge";
  EXPECT_EQ(got["spool-removed"], "present");
  EXPECT_EQ(got["purge"], "0") << log("purge");
  EXPECT_EQ(got["default-purged"], "gone");
  EXPECT_EQ(got["logs-purged"], "gone");
  EXPECT_EQ(got["spool-purged"], "present") << "the spool may hold readings not yet stored";
  EXPECT_EQ(got["user-purged"], "kept");
  EXPECT_EQ(hostState(), hostBefore) << "the host was changed";
  EXPECT_FALSE(fs::exists(root + "/usr")) << "the scratch root's mounts leaked";
}
