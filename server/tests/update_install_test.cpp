// Installing a release: download from a loopback server, signature check, and
// the updater script replacing a copy of a program in a temporary folder.
#include "update/update_install.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "runtime/child_process.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/process_run.h"
#include "support/temp_dir.h"
#include "update/update_signature.h"
#include "update/updater_script.h"

namespace {

using namespace wendrill;
namespace fs = std::filesystem;

// A fresh Ed25519 key pair; signs whole texts.
struct Signer {
  // Stays null if key generation fails, since the constructor reports nothing.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    // The calls short-circuit, so made is handed to key only after generation succeeded; from then
    // on key frees it.
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &made) == 1) key.reset(made);
  }
  UpdateKey public_key() const {
    UpdateKey k{};
    // n goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t n = k.size();
    EVP_PKEY_get_raw_public_key(key.get(), k.data(), &n);
    return k;
  }
  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // An Ed25519 signature is always 64 bytes, so the buffer can be sized beforehand.
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    // The digest argument is null because Ed25519 does its own hashing. For the same reason the
    // whole text is signed in one call and cannot be fed in pieces.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return sig;
  }
};

// Writes two lowercase digits per byte, high half first, so 0xAF becomes "af" and a 32-byte key
// gives the 64 digits WENDRILL_UPDATE_KEY needs.
std::string hex(const UpdateKey& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : k) s += {d[b >> 4], d[b & 15]};
  return s;
}

// A stand-in program: a script that leaves a mark with its own name and its arguments.
std::string program_text(const std::string& name, const fs::path& mark) {
  // The shell expands $# when the program runs, so a start without arguments writes "new 0". The
  // mark path sits in single quotes and must not contain one itself.
  return "#!/bin/sh\necho \"" + name + " $#\" > '" + mark.string() + "'\n";
}

// Member order matters: the paths derive from dir, new_program needs mark, and the constructor
// body uses them all. The space in "app folder" would split the target path in a script that left
// it unquoted.
struct Fixture {
  wendrill_test::TempDir dir{"wendrill-install"};
  fs::path temp = dir / "tmp";
  fs::path app_dir = dir / "app folder";
  fs::path target = app_dir / "wendrill";
  fs::path mark = dir / "started";
  Signer signer;
  std::string new_program = program_text("new", mark);
  wendrill_test::HttpTestServer server;

  Fixture() {
    fs::create_directories(temp);
    fs::create_directories(app_dir);
    wendrill_test::write_file(target, program_text("old", mark));
    fs::permissions(target, fs::perms::owner_all);
    server.on("/bin", wendrill_test::status_handler(200, new_program));
    // Signs the same bytes that /bin serves, so an unchanged release passes verification. Tests
    // break one part at a time from this state.
    server.on("/bin.sig", wendrill_test::status_handler(200, signer.sign(new_program)));
  }
  ReleaseInfo release(std::string version = "2.0.0") const {
    ReleaseInfo r;
    r.version = std::move(version);
    r.download_url = server.url("/bin");
    r.signature_url = server.url("/bin.sig");
    return r;
  }
  // pid names the process whose end the updater waits for. The key is set here; a test that resets
  // it makes install_update turn to WENDRILL_UPDATE_KEY.
  InstallPlan plan(pid_t pid) const {
    InstallPlan p;
    p.temp_root = temp;
    p.target = target;
    p.pid = pid;
    p.key = signer.public_key();
    return p;
  }
  // install_update sends its messages before it returns, so a single take_all afterwards gets them
  // without polling.
  std::vector<UpdateMessage> install(const ReleaseInfo& r, const InstallPlan& p) const {
    UpdateChannel channel = make_update_channel();
    install_update(channel.sender, r, p);
    return channel.receiver.take_all();
  }
  bool temp_is_empty() const { return fs::is_empty(temp); }
};

// A failed install must report Installing and then InstallFailed, nothing else. at() throws if a
// message is missing, and the placeholder text makes an unexpected second message show up in the
// caller's comparison.
std::string failure(const std::vector<UpdateMessage>& messages) {
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<update_message::Installing>(messages.at(0)));
  const auto* f = std::get_if<update_message::InstallFailed>(&messages.at(1));
  return f != nullptr ? f->error : "(no failure)";
}

// The version becomes part of a file name in the download folder. Letters, digits, dots, dashes,
// plus and underscore pass; empty text, slashes, spaces, line breaks, semicolons and non-ASCII
// bytes do not.
TEST(UpdateInstall, VersionsThatMayNameAFile) {
  for (const char* ok : {"2.0.0", "1.2.0-rc.1", "1.0+build_7", "v2"}) EXPECT_TRUE(version_fits_file_name(ok)) << ok;
  for (const char* bad : {"", "../x", "2.0 0", "a/b", "2.0\n", "\xC3\xA9", "x;rm"}) {
    EXPECT_FALSE(version_fits_file_name(bad)) << bad;
  }
}

TEST(UpdateInstall, RefusesWhatItCannotVerifyBeforeFetchingIt) {
  Fixture f;
  const std::string old_text = wendrill_test::read_file(f.target);
  auto p = f.plan(::getpid());

  EXPECT_EQ(failure(f.install(f.release("2.0.0/../x"), p)), "the release's version \"2.0.0/../x\" cannot name a file");
  ReleaseInfo unsigned_release = f.release();
  unsigned_release.signature_url.clear();
  EXPECT_EQ(failure(f.install(unsigned_release, p)),
            "the release carries no signature for its executable; it was not installed");
  p.key.reset();
  // The variable may be inherited from the environment, so it is removed first to reach the "no
  // key" case.
  unsetenv("WENDRILL_UPDATE_KEY");
  EXPECT_EQ(failure(f.install(f.release(), p)),
            "updates cannot be verified: no publisher key is set (WENDRILL_UPDATE_KEY)");
  setenv("WENDRILL_UPDATE_KEY", "not-a-key", 1);
  EXPECT_EQ(failure(f.install(f.release(), p)), "WENDRILL_UPDATE_KEY is not an Ed25519 public key (64 hex digits)");
  unsetenv("WENDRILL_UPDATE_KEY");

  // No request reached the server, which shows that the version, signature URL and key are all
  // checked before any download starts.
  EXPECT_EQ(f.server.request_count(), 0u);
  EXPECT_TRUE(f.temp_is_empty());
  EXPECT_EQ(wendrill_test::read_file(f.target), old_text);
}

TEST(UpdateInstall, FailedDownloadsAndBadSignaturesLeaveNothing) {
  Fixture f;
  const std::string old_text = wendrill_test::read_file(f.target);
  const auto p = f.plan(::getpid());
  f.server.on("/gone", wendrill_test::status_handler(404));
  f.server.on("/other.sig", wendrill_test::status_handler(200, f.signer.sign("something else")));
  f.server.on("/short.sig", wendrill_test::status_handler(200, "abc"));
  // The handler breaks off the reply after 5 bytes of the body, so the client sees an interrupted
  // transfer and not a short but complete file.
  f.server.on("/cut", [&](const wendrill_test::RecordedRequest&) {
    wendrill_test::Reply r;
    r.body = f.new_program;
    r.drop_after = 5;
    return r;
  });

  ReleaseInfo r = f.release();
  r.download_url = f.server.url("/gone");
  EXPECT_EQ(failure(f.install(r, p)), "download returned HTTP 404 Not Found");
  r = f.release();
  r.download_url = f.server.url("/cut");
  // Only the beginning is compared, because the rest of the text depends on how the connection
  // broke.
  EXPECT_EQ(failure(f.install(r, p)).rfind("download interrupted: ", 0), 0u);
  r = f.release();
  // This signature comes from the right key but covers another text, so it is well formed and
  // still fails.
  r.signature_url = f.server.url("/other.sig");
  EXPECT_EQ(failure(f.install(r, p)), "the update's signature does not match the publisher's key");
  // Three bytes cannot be a signature, so the error is "malformed" and not a mismatch.
  r.signature_url = f.server.url("/short.sig");
  EXPECT_EQ(failure(f.install(r, p)), "the update's signature is malformed");
  r.signature_url = f.server.url("/gone");
  EXPECT_EQ(failure(f.install(r, p)), "the update's signature returned HTTP 404 Not Found");
  // Signed by someone else.
  Signer stranger;
  // The reverse case: the right bytes, signed with the wrong key.
  f.server.on("/bin.sig", wendrill_test::status_handler(200, stranger.sign(f.new_program)));
  EXPECT_EQ(failure(f.install(f.release(), p)), "the update's signature does not match the publisher's key");

  // One look at the end covers all six failures, since a leftover from any of them would still be
  // in the folder.
  EXPECT_TRUE(f.temp_is_empty());
  EXPECT_EQ(wendrill_test::read_file(f.target), old_text);
}

TEST(UpdateInstall, ReplacesTheProgramOnceItEndedAndStartsItAgain) {
  Fixture f;
  setenv("WENDRILL_UPDATE_KEY", hex(f.signer.public_key()).c_str(), 1);
  // The "running program": a child that ends when the test says so.
  auto old = wendrill_core::spawn_program("/bin/sleep", {"30"});
  ASSERT_TRUE(old.ok()) << old.error();
  InstallPlan p = f.plan(old->pid());
  p.key.reset();  // from WENDRILL_UPDATE_KEY

  UpdateChannel channel = make_update_channel();
  install_update(channel.sender, f.release("2.0.0"), p);
  const auto messages = channel.receiver.take_all();
  // The environment belongs to the whole process, so the key is removed before an assertion can
  // leave the test early and pass it on to later tests.
  unsetenv("WENDRILL_UPDATE_KEY");
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<update_message::Restarting>(messages[1]))
      << std::get<update_message::InstallFailed>(messages[1]).error;

  // The verified file and the script wait in one private folder.
  std::vector<fs::path> folders(fs::directory_iterator(f.temp), fs::directory_iterator{});
  ASSERT_EQ(folders.size(), 1u);
  // Owner access only. The mask leaves just the nine read, write and execute bits to compare.
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(folders[0] / "wendrill-2.0.0"));
  EXPECT_TRUE(fs::exists(folders[0] / kUpdaterScriptName));

  // Nothing changes while the old process runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Without the mark neither program has been started, although the updater has had 1.5 s to act.
  EXPECT_FALSE(fs::exists(f.mark));
  EXPECT_EQ(wendrill_test::read_file(f.target), program_text("old", f.mark));

  ::kill(old->pid(), SIGTERM);
  // Reaps the child. Until then the ended process remains as a zombie and its pid still exists, so
  // the updater could go on seeing it as running.
  old->wait();
  ASSERT_TRUE(wendrill_test::eventually([&] { return fs::exists(f.mark); }, std::chrono::seconds(20)))
      << "the updated program was not started";
  // Its echo may still be under way; the new file, started without arguments.
  EXPECT_TRUE(wendrill_test::eventually([&] { return wendrill_test::read_file(f.mark) == "new 0\n"; },
                                        std::chrono::seconds(20)))
      << wendrill_test::read_file(f.mark);
  EXPECT_EQ(wendrill_test::read_file(f.target), f.new_program);
  EXPECT_NE(fs::status(f.target).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The updater cleaned up after itself, and left nothing beside the program.
  EXPECT_TRUE(wendrill_test::eventually([&] { return f.temp_is_empty(); }, std::chrono::seconds(20)));
  // The program itself is the one entry, so no backup or half-copied file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.app_dir), fs::directory_iterator{}), 1);
}

TEST(UpdateInstall, ScriptTakesItsValuesOnlyAsArguments) {
  // The text is fixed: no path or number of an install ever appears in it.
  const std::string_view text = updater_script_text();
  EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_NE(text.find("new=$1"), std::string_view::npos);
  EXPECT_NE(text.find("target=$2"), std::string_view::npos);
  EXPECT_NE(text.find("pid=$3"), std::string_view::npos);
  EXPECT_EQ(text.find("wendrill-2"), std::string_view::npos);

  // A target whose name a shell would misread is still replaced exactly.
  wendrill_test::TempDir dir{"wendrill-script"};
  // The folder name holds a space, a semicolon, a command substitution and both kinds of quotes.
  // An unquoted or re-evaluated use would miss the target or create "pwned".
  const fs::path odd = dir / "a b;$(touch pwned)'\"";
  fs::create_directories(odd);
  // The leading dash could pass for an option where the name is used without its folder, and $x
  // would vanish if expanded.
  const fs::path target = odd / "-prog $x";
  const fs::path mark = dir / "mark";
  wendrill_test::write_file(target, "old");
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const fs::path fresh = work / "new";
  wendrill_test::write_file(fresh, "#!/bin/sh\necho ran > '" + mark.string() + "'\n");
  const fs::path script = work / kUpdaterScriptName;
  wendrill_test::write_file(script, text);
  // The process to wait for has already ended.
  auto ended = wendrill_core::spawn_program("/bin/true", {});
  ASSERT_TRUE(ended.ok());
  const pid_t gone = ended->pid();
  // Waiting reaps the child, so its pid no longer names a process and the script need not wait for
  // it.
  ended->wait();
  auto run = wendrill_test::run_process(
      {"/bin/sh", script.string(), fresh.string(), target.string(), std::to_string(gone)}, std::chrono::seconds(60));
  ASSERT_FALSE(run.timed_out);
  // The mark is written by the started program, which may still be running when the script has
  // ended.
  EXPECT_TRUE(wendrill_test::eventually([&] { return fs::exists(mark); }, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  // touch gets a relative name, so a substitution that ran would leave its file in the working
  // directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_EQ(wendrill_test::read_file(target).rfind("#!/bin/sh", 0), 0u);
  EXPECT_FALSE(fs::exists(work));  // the script removed itself, the new file and its folder

  // A process id that is not a number ends the script before anything happens.
  fs::create_directories(work);
  // The first run deleted the script and the new file, so both are written again.
  ASSERT_TRUE(wendrill_test::write_file(script, text));
  ASSERT_TRUE(wendrill_test::write_file(fresh, "x"));
  auto refused = wendrill_test::run_process({"/bin/sh", script.string(), fresh.string(), target.string(), "1;2"},
                                            std::chrono::seconds(60));
  // "1;2" is refused with exit code 2, and both files are still there because the check comes
  // before any copying or cleanup.
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(script));
}

}  // namespace
