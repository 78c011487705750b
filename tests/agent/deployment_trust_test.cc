// The agent's reading of the CA file its installation's deployment names.
#include <gtest/gtest.h>

#include <string>

#include "agent/deployment_trust.h"
#include "storage/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace tovik::agent {
namespace {

// A relative `ca_file` is resolved against the folder of the deployment file; an absolute one is
// returned as it stands. A missing file, a missing member and a null are no errors and give an
// empty string. The named certificates are not created here, so the result is a path and no proof
// that the file exists.
TEST(DeploymentTrust, CaFileOfTheDeployment) {
  struct Case {
    const char* content;   // nullptr: no file
    std::string expected;  // "@" stands for the file's folder
  };
  const Case cases[] = {
      {nullptr, ""},
      {R"({"server":"https://x.example"})", ""},
      {R"({"ca_file":null})", ""},
      {R"({"ca_file":"tls/cert.pem","server":"https://127.0.0.1:4443"})", "@/tls/cert.pem"},
      {R"({"ca_file":"/etc/roots.pem"})", "/etc/roots.pem"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    test::TempDir dir;
    const auto path = dir / "deployment.json";
    if (cases[i].content) {
      ASSERT_TRUE(storage::write_file_atomic(path, cases[i].content));
    }
    auto ca = deployment_ca_file(path);
    ASSERT_TRUE(ca) << ca.error().one_line();
    std::string expected = cases[i].expected;
    // The folder is new in each round, so the expected path can be completed only here.
    if (expected.starts_with("@")) expected = dir.path().string() + expected.substr(1);
    EXPECT_EQ(*ca, expected);
  }
}

// A file that exists but is malformed must fail rather than pass for one without a CA file. The
// message gives the path first, then the cause.
TEST(DeploymentTrust, BadFileIsAnError) {
  struct Case {
    const char* content;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ca_file":5})", "`ca_file` is not text"},
      {"[]", "invalid type: sequence, expected struct Deployment"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    test::TempDir dir;
    const auto path = dir / "deployment.json";
    ASSERT_TRUE(storage::write_file_atomic(path, cases[i].content));
    auto ca = deployment_ca_file(path);
    ASSERT_FALSE(ca);
    EXPECT_EQ(ca.error().one_line(), "read deployment configuration " + path.string() + ": " + cases[i].error);
  }
}

}  // namespace
}  // namespace tovik::agent
