/*
 * Checks saving the OpenAI key against real files in a temporary home folder. The fixture points
 * HOME at that folder, so `env_file_path` and `save_openai_key` work there and not on the user's
 * own settings. The tests compare whole file contents, permission bits and error texts after each
 * save.
 */
#include "lib/settings_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell/standins.hpp"

namespace parlavox {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Answers 0 when the path cannot be examined, so a missing file fails a mode comparison; the mask
// drops the file type and leaves the permission bits.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SettingsWriter : public ::testing::Test {
 protected:
  SettingsWriter() : home_env_("HOME", dir_ / "home") {}
  std::string env_file() const { return dir_ / "home/.parlavox/.env"; }
  // Declared before `home_env_` because members are built in declaration order and the HOME value
  // is made from this folder's path.
  TempDir dir_;
  ScopedEnv home_env_;
};

TEST_F(SettingsWriter, PathIsUnderTheHomeFolder) {
  EXPECT_EQ(env_file_path().path, env_file());
}

TEST_F(SettingsWriter, FirstSaveCreatesPrivateFoldersAndFile) {
  // Neither `a` nor `a/b` exists yet, so the save has to create three folders, each with mode
  // 0700.
  ScopedEnv deeper("HOME", dir_ / "a/b");
  ASSERT_TRUE(save_openai_key("sk-first").ok());
  std::string file = dir_ / "a/b/.parlavox/.env";
  EXPECT_EQ(read_file(file), "OPENAI_API_KEY=sk-first\n");
  EXPECT_EQ(mode_of(file), 0600u);
  for (const char* folder : {"a", "a/b", "a/b/.parlavox"})
    EXPECT_EQ(mode_of(dir_ / folder), 0700u) << folder;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a/b/.parlavox/env.tmp"));
}

TEST_F(SettingsWriter, RewritesTheKeyLineAndKeepsEveryOtherLine) {
  struct Case {
    std::string name, before, key, after;
  };
  const Case cases[] = {
      {"one key line", "A=1\nOPENAI_API_KEY=old\nB=2\n", "new", "A=1\nB=2\nOPENAI_API_KEY=new\n"},
      {"several key lines", "OPENAI_API_KEY=a\nA=1\nOPENAI_API_KEY=b\nOPENAI_API_KEY=\n", "k",
       "A=1\nOPENAI_API_KEY=k\n"},
      {"other forms stay",
       "export OPENAI_API_KEY=a\nOPENAI_API_KEY =b\nopenai_api_key=c\n OPENAI_API_KEY=d\n"
       "OPENAI_API_KEY\n",
       "k",
       "export OPENAI_API_KEY=a\nOPENAI_API_KEY =b\nopenai_api_key=c\n OPENAI_API_KEY=d\n"
       "OPENAI_API_KEY\nOPENAI_API_KEY=k\n"},
      {"CR LF ends", "A=1\r\nOPENAI_API_KEY=old\r\n\r\nB=2\r\n", "k",
       "A=1\n\nB=2\nOPENAI_API_KEY=k\n"},
      {"no final LF", "A=1\nB=2", "k", "A=1\nB=2\nOPENAI_API_KEY=k\n"},
      {"CRs not before an LF stay", "A=\r1\nB=2\r", "k", "A=\r1\nB=2\r\nOPENAI_API_KEY=k\n"},
      {"empty lines", "\n\nA=1\n\n", "k", "\n\nA=1\n\nOPENAI_API_KEY=k\n"},
      {"empty file", "", "k", "OPENAI_API_KEY=k\n"},
      {"empty key", "A=1\n", "", "A=1\nOPENAI_API_KEY=\n"},
      {"key as sent", "", " sk-\"a b\"#=\t", "OPENAI_API_KEY= sk-\"a b\"#=\t\n"},
      {"not UTF-8", "A=\xFF\xFE\nOPENAI_API_KEY=\xC3\nB=\xC3\x28\n", "k",
       "A=\xFF\xFE\nB=\xC3\x28\nOPENAI_API_KEY=k\n"},
  };
  // Each pass replaces the file, so the cases do not build on each other. Old key lines go
  // wherever they stood and the new one comes last. In "CRs not before an LF stay", the final
  // `B=2\r` has no LF, so its CR is kept and an LF is added.
  for (const auto& c : cases) {
    write_file(env_file(), c.before, 0600);
    auto r = save_openai_key(c.key);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.word(), std::nullopt);
    EXPECT_EQ(read_file(env_file()), c.after) << c.name;
  }
}

TEST_F(SettingsWriter, ResultIsPrivateWhateverStoodThereBefore) {
  std::filesystem::create_directories(dir_ / "home/.parlavox");
  ::chmod((dir_ / "home/.parlavox").c_str(), 0755);
  write_file(env_file(), "A=1\n", 0644);
  // The leftover is longer than the new text and open to others, so the checks below would show
  // both a missing truncation and a kept mode.
  write_file(dir_ / "home/.parlavox/env.tmp", "stale and long leftover text\n", 0666);
  ASSERT_TRUE(save_openai_key("k").ok());
  EXPECT_EQ(read_file(env_file()), "A=1\nOPENAI_API_KEY=k\n");
  EXPECT_EQ(mode_of(env_file()), 0600u);
  EXPECT_EQ(mode_of(dir_ / "home/.parlavox"), 0755u) << "an existing folder is left as it is";
}

TEST_F(SettingsWriter, FailuresLeaveTheFileAlone) {
  // A settings "file" that cannot be read is not replaced by one holding only the key.
  std::filesystem::create_directories(env_file());
  // Opening a folder for reading succeeds and the first read fails, which gives "Is a directory"
  // before anything is written. The inner file shows that the folder was left in place.
  write_file(env_file() + "/inside", "x", 0600);
  auto r = save_openai_key("k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(read_file(env_file() + "/inside"), "x");

  write_file(dir_ / "plain", "", 0644);
  // Creating `plain` reports that it exists, which is passed over for a folder above the last;
  // creating `.parlavox` under it then fails with "Not a directory".
  ScopedEnv home_is_a_file("HOME", dir_ / "plain");
  r = save_openai_key("k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory");
}

}  // namespace
}  // namespace parlavox
