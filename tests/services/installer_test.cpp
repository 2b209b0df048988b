// Installing a kept package: what is recognised, what is written where, and
// what would be started (through the starter seam, nothing is executed).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <set>
#include <thread>

#include "services/self_update.hpp"
#include "support/services_support.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

// Package bodies that install_update classifies as NSIS and MSI respectively, as the tests below
// assert; only the formats matter, not the contents.
const std::string kNsis = "MZ\x90\x00nsis installer";
const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "msi package";

// Builds a zip archive in a throwaway folder and returns only its bytes, so tests can hand an
// archive to pending() like any other package.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  test::TempDir dir;
  auto path = (dir / "a.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, bytes] : entries) {
    // With freep 0, libzip does not own the buffer, so each entry's bytes must outlive zip_close;
    // the caller's vector keeps them alive until then.
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  return test::read_file(path);
}

// Shared setup: the trusted key, a private temp folder as the install target, and a starter that
// records each launch instead of executing anything.
struct InstallFixture : ::testing::Test {
  test::TempDir tmp;
  InstallOptions options{.public_key = test::public_key_b64(), .temp_dir = tmp.path().string()};
  std::vector<InstallerLaunch> started;
  // Stands in for the real process start: it appends the launch description to started and always
  // reports success, so tests inspect what would have run.
  InstallerStarter starter = [this](const InstallerLaunch& l) -> Status<std::string> {
    started.push_back(l);
    return ok_status<std::string>();
  };

  // A pending update for version 1.0.3 whose signature's trusted comment names that same version;
  // tests change version or package afterwards to break that match.
  PendingUpdate pending(const std::string& package) {
    return PendingUpdate{"1.0.3",      "https://x/p", test::minisign_sign(package, "version:1.0.3"),
                         std::nullopt, std::nullopt,  package};
  }
  // Counts regular files at any depth under the temp folder, so a refusal can be shown to leave
  // nothing behind, even inside subfolders.
  std::size_t files_in_tmp() const {
    std::size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
      n += e.is_regular_file();
    return n;
  }
};

TEST_F(InstallFixture, NsisInstallerStartsPassiveWithUpdate) {
  ASSERT_TRUE(install_update(pending(kNsis), starter, options).ok());
  ASSERT_EQ(started.size(), 1u);
  const auto& l = started[0];
  EXPECT_EQ(l.kind, InstallerLaunch::Kind::nsis);
  EXPECT_EQ(l.program, l.installer_path);
  EXPECT_EQ(l.args, (std::vector<std::string>{"/P", "/UPDATE"}));
  EXPECT_EQ(l.parameters, "/P /UPDATE");
  std::filesystem::path file(l.installer_path);
  // The installer sits two levels down, so its parent is a per-install folder rather than the temp
  // folder itself.
  EXPECT_EQ(file.parent_path().parent_path(), tmp.path());  // a new folder of its own
  EXPECT_EQ(file.filename(), "Veldmoor-1.0.3-installer.exe");
  EXPECT_EQ(test::read_file(file), kNsis);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Owner execute permission must be set, or the written file could not be run as a program.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

// Covers both ways an MSI arrives (a bare package and one inside a zip) and both ways msiexec is
// located.
TEST_F(InstallFixture, MsiGoesThroughMsiexecWithTheQuotedPackage) {
  {
    // With SYSTEMROOT unset, the program is the bare name msiexec.exe; with it set, the full
    // System32 path is built from it (see the last two checks).
    test::ScopedEnv root("SYSTEMROOT", nullptr);
    ASSERT_TRUE(install_update(pending(kMsi), starter, options).ok());
  }
  {
    test::ScopedEnv root("SYSTEMROOT", "C:\\Windows");
    ASSERT_TRUE(
        install_update(
            pending(make_zip({{"README.txt", "x"}, {"dir/Setup.MSI", kMsi}, {"b.exe", kNsis}})),
            starter, options)
            .ok());
  }
  ASSERT_EQ(started.size(), 2u);
  for (const auto& l : started) {
    EXPECT_EQ(l.kind, InstallerLaunch::Kind::msi);
    EXPECT_EQ(std::filesystem::path(l.installer_path).extension(), ".msi");
    EXPECT_EQ(test::read_file(l.installer_path), kMsi);
    EXPECT_EQ(l.args,
              (std::vector<std::string>{"/i", l.installer_path, "/passive", "/promptrestart"}));
    // Only parameters, the single command-line string, quotes the path; args keeps it as one
    // unquoted element.
    EXPECT_EQ(l.parameters, "/i \"" + l.installer_path + "\" /passive /promptrestart");
  }
  EXPECT_EQ(started[0].program, "msiexec.exe");
  EXPECT_EQ(started[1].program, "C:\\Windows\\System32\\msiexec.exe");
}

// An archive whose only installer is an exe is unpacked and launched as NSIS; the other entry is
// ignored.
TEST_F(InstallFixture, ZipWithAnExeEntry) {
  ASSERT_TRUE(install_update(
                  pending(make_zip({{"notes.md", "x"}, {"Veldmoor_1.0.3_x64-setup.exe", kNsis}})),
                  starter, options)
                  .ok());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].kind, InstallerLaunch::Kind::nsis);
  EXPECT_EQ(test::read_file(started[0].installer_path), kNsis);
}

TEST_F(InstallFixture, RefusalsWriteAndStartNothing) {
  // Each refusal is matched by its error's prefix, since some messages continue past the text
  // given here.
  struct Case {
    const char* what;
    PendingUpdate update;
    std::string error;
  } cases[] = {
      {"zip without installer", pending(make_zip({{"a.txt", "x"}, {"exe", "y"}})),
       "binary for the current target not found in the archive"},
      {"unknown format", pending("#!/bin/sh\necho hi\n"), "invalid updater binary format"},
      {"empty package", pending(""), "invalid updater binary format"},
      {"tampered package",
       [&] {
         auto p = pending(kNsis);
         // One extra byte makes the signature no longer match the package.
         p.package += "x";
         return p;
       }(),
       "The signature verification failed"},
      {"signed for another version",
       [&] {
         auto p = pending(kNsis);
         // The signature still names 1.0.3, so announcing 1.0.4 must be refused even though the
         // bytes are intact.
         p.version = "1.0.4";
         return p;
       }(),
       "The update was signed for version 1.0.3 but the update endpoint announced version 1.0.4."},
  };
  for (const auto& c : cases) {
    auto r = install_update(c.update, starter, options);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.what << ": " << r.error();
  }
  EXPECT_TRUE(started.empty());
  // Checked after all cases: no refusal may leave a launch or a written file behind.
  EXPECT_EQ(files_in_tmp(), 0u);
}

TEST_F(InstallFixture, TheStarterFailureIsTheResult) {
  InstallerStarter refuses = [](const InstallerLaunch&) -> Status<std::string> {
    return fail(std::string("no application is associated with the installer"));
  };
  // The starter's error text is returned unchanged as the install's error.
  auto r = install_update(pending(kNsis), refuses, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no application is associated with the installer");
  // The installer's folder goes with the failed start: every click would
  // otherwise leave one more copy of the package behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// What earlier runs left in the temporary folder goes at the next start; only
// real folders of this user's with the launcher's names.
TEST(InstallerLeftovers, OnlyOurOwnFoldersGo) {
  test::TempDir tmp;
  const std::string product = config::kProductName;
  // Makes a folder holding one file, so the test can tell whether a removal went through the
  // contents.
  auto folder = [&](const std::string& name) {
    std::filesystem::create_directory(tmp / name);
    test::write_file(tmp / name / "payload", "package bytes");
    return tmp / name;
  };
  folder(product + "-update-a1B2c3");
  folder(product + "-package-Zz9y8x");
  // Same name pattern as the removed folders, but owned by another user, so it must stay.
  auto foreign = folder(product + "-update-other1");
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);  // the tests run as root
  auto target = folder("elsewhere");
  // A symlink with a matching name is not followed; the payload check at the end proves the
  // target's contents survive.
  std::filesystem::create_directory_symlink(target, tmp / (product + "-update-link01"));
  test::write_file(tmp / (product + "-update-file01"), "a file");
  // Only names with a six-character suffix after update- or package- are removed; longer1 has
  // seven and stays.
  folder(product + "-update-longer1");
  folder(product + "-updates-x1y2z3");

  remove_installer_leftovers(tmp.path().string());

  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{product + "-update-other1", "elsewhere",
                                         product + "-update-link01", product + "-update-file01",
                                         product + "-update-longer1", product + "-updates-x1y2z3"}));
  // Confirms the clean-up did not delete through the symlink into the folder it points at.
  EXPECT_EQ(test::read_file(target / "payload"), "package bytes");
}

// The installer gets the standard streams only, not what the launcher holds
// open without close-on-exec (the web view's sockets among them).
TEST(StartInstaller, TheInstallerSeesOnlyTheStandardStreams) {
  test::TempDir dir;
  auto program = dir / "installer.exe";
  // The probe copied in as the installer writes the descriptors it inherited to a file named fds
  // beside itself.
  std::filesystem::copy_file(VDM_FD_PROBE, program);
  int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  // A descriptor of 3 or more is not a standard stream, so seeing it in the probe's record would
  // show a leak.
  ASSERT_GE(leaked, 3);
  InstallerLaunch l{InstallerLaunch::Kind::nsis, program.string(), {"/P", "/UPDATE"},
                    "/P /UPDATE", program.string()};
  ASSERT_TRUE(start_installer_process(l).ok());
  // Closing it after the start does not hide a leak, because the child's inherited copy is
  // separate.
  close(leaked);
  // Bounded wait for the probe's record, renamed into place whole.
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "fds"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Only descriptors 0, 1 and 2 may reach the installer.
  EXPECT_EQ(test::read_file(dir / "fds"), "0 1 2");
}

TEST(StartInstaller, ExecutesTheProgramWithItsArgumentsAndMapsStartFailures) {
  test::TempDir dir;
  auto script = dir / "installer.exe";
  // The script writes each argument followed by | into a file named args next to itself, so the
  // exact argument list can be compared.
  test::write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n");
  chmod(script.c_str(), 0700);
  InstallerLaunch l{InstallerLaunch::Kind::nsis,
                    script.string(),
                    {"/P", "/UPDATE"},
                    "/P /UPDATE",
                    script.string()};
  ASSERT_TRUE(start_installer_process(l).ok());
  // Waits for the script's whole line, however long a loaded machine takes
  // to start it; the cap only ends a launch that never happens.
  for (int i = 0; i < 3000 && test::read_file(dir / "args") != "/P|/UPDATE|"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(dir / "args"), "/P|/UPDATE|");

  // A Windows program with no handler for it, and a program that is not there.
  auto pe = dir / "setup.exe";
  test::write_file(pe, kNsis);
  chmod(pe.c_str(), 0700);
  bool pe_handler = false;  // a binfmt handler (Wine) would run the Windows program
  std::error_code ec;
  // Any entry besides register and status means a handler is registered; the error_code overload
  // keeps a missing directory from throwing.
  for (auto& e : std::filesystem::directory_iterator("/proc/sys/fs/binfmt_misc", ec)) {
    auto n = e.path().filename();
    pe_handler |= n != "register" && n != "status";
  }
  // Where a handler exists the Windows program might actually run, so a second missing path takes
  // its place and three start failures are still checked.
  for (auto program : {pe_handler ? (dir / "missing2.exe").string() : pe.string(),
                       (dir / "missing.exe").string(), std::string("no-such-msiexec.exe")}) {
    auto r = start_installer_process({InstallerLaunch::Kind::nsis, program, {}, "", program});
    ASSERT_FALSE(r.ok()) << program;
    // A non-executable program, a missing path and a bare name with no folder all map to the same
    // message.
    EXPECT_EQ(r.error(), "no application is associated with the installer") << program;
  }
}

}  // namespace
}  // namespace vdm
