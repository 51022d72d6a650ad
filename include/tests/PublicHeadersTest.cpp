// The public headers as a host program's build meets them: each header
// alone (included twice, which tries its guard) and all of them together
// compile with -pedantic and warnings as errors as C99, C11 and C17 and as
// C++98, C++11, C++14, C++17 and C++20. Where the standard has compile-time
// assertions, the headers' layout checks are live: with the fixed-width
// types widened under them, every packed record's check fails, naming it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/tests/TestProcesses.h"

namespace {

namespace fs = std::filesystem;

struct Standard {
  const char* name;  // the value of -std=
  bool cxx;
  bool has_static_assert;
};

const Standard kStandards[] = {
    {"c99", false, false}, {"c11", false, true}, {"c17", false, true},   {"c++98", true, false},
    {"c++11", true, true}, {"c++14", true, true}, {"c++17", true, true}, {"c++20", true, true},
};

void PrintTo(const Standard& standard, std::ostream* out) { *out << standard.name; }

std::string TestName(const ::testing::TestParamInfo<Standard>& info) {
  std::string name = info.param.name;
  const auto plus = name.find("++");
  if (plus != std::string::npos) name.replace(plus, 2, "xx");
  return name;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// "#include <tamlix/NAME.h>" for every public header, in name order.
std::vector<std::string> PublicIncludes() {
  std::vector<std::string> includes;
  for (const auto& entry : fs::directory_iterator(fs::path(TAMLIX_INCLUDE_DIR) / "tamlix"))
    if (entry.path().extension() == ".h")
      includes.push_back("#include <tamlix/" + entry.path().filename().string() + ">\n");
  std::sort(includes.begin(), includes.end());
  return includes;
}

class PublicHeadersTest : public ::testing::TestWithParam<Standard> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tamlix-headers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Compiles `text` as a host's source file in this test's standard.
  tamlix::testing::RunningProgram::Result Compile(const std::string& text) {
    const Standard& standard = GetParam();
    const fs::path source = dir_ / (standard.cxx ? "host.cpp" : "host.c");
    // A host's file holds code of its own: without it, a header that only
    // defines macros would leave a file that C forbids as empty.
    std::ofstream(source, std::ios::trunc) << text << "typedef int HostCode;\n";
    const std::string command = Quoted(standard.cxx ? TAMLIX_CXX_COMPILER : TAMLIX_C_COMPILER) + " -std=" +
                                standard.name + " -pedantic -Werror -Wall -Wextra -Wundef" +
                                (standard.cxx ? "" : " -Wstrict-prototypes") + " -I" + Quoted(TAMLIX_INCLUDE_DIR) +
                                " -c " + Quoted(source.string()) + " -o /dev/null 2>&1";
    return tamlix::testing::RunningProgram({"/bin/sh", "-c", command}).Finish();
  }

  fs::path dir_;
};

TEST_P(PublicHeadersTest, EachHeaderAloneAndAllTogetherCompileCleanly) {
  const std::vector<std::string> includes = PublicIncludes();
  ASSERT_FALSE(includes.empty());
  std::string all;
  for (const std::string& include : includes) {
    const auto alone = Compile(include + include);
    EXPECT_TRUE(alone.clean) << include << "as " << GetParam().name << ":\n" << alone.out;
    all += include;
  }
  const auto together = Compile(all);
  EXPECT_TRUE(together.clean) << "all headers as " << GetParam().name << ":\n" << together.out;
}

INSTANTIATE_TEST_SUITE_P(Standards, PublicHeadersTest, ::testing::ValuesIn(kStandards), TestName);

using LayoutCheckTest = PublicHeadersTest;

TEST_P(LayoutCheckTest, EveryPackedRecordsCheckFiresWithItsMessage) {
  std::string text = "#include <stdint.h>\n#define int32_t int64_t\n#define uint8_t uint16_t\n";
  for (const std::string& include : PublicIncludes()) text += include;
  const auto widened = Compile(text);
  EXPECT_FALSE(widened.clean) << "as " << GetParam().name;
  for (const char* message : {"TShortString is 256 bytes", "TDebugRecord is 7437 bytes", "TTCPIPSettings is 272 bytes",
                              "TCoreStatus is 263 bytes", "TMasterError is 261 bytes"})
    EXPECT_NE(widened.out.find(message), std::string::npos)
        << "no \"" << message << "\" as " << GetParam().name << ":\n"
        << widened.out;
}

std::vector<Standard> StandardsWithStaticAssert() {
  std::vector<Standard> with;
  for (const Standard& standard : kStandards)
    if (standard.has_static_assert) with.push_back(standard);
  return with;
}

INSTANTIATE_TEST_SUITE_P(Standards, LayoutCheckTest, ::testing::ValuesIn(StandardsWithStaticAssert()), TestName);

}  // namespace
