// A process whose renderer was never given a document: only documents
// passed to a call can be rendered.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "log_capture.hpp"
#include "reporting/reporting.hpp"

namespace orvellan::reporting {
namespace {

TEST(NoClassWideDocument, OnlyAPassedDocumentRenders) {
  testing::log_stream();
  testing::clear_log();
  Reporting r;
  ASSERT_FALSE(Reporting::data());
  core::Value doc = core::json_loads(R"({"command": ["x"], "session": {"qmx_version": "7"}})");
  ::testing::internal::CaptureStdout();
  auto rendered = r.print_template("header", &doc);
  auto nothing = r.print_template("header");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rendered);
  EXPECT_NE(rendered->find("Orvellan Table Compiler 7"), std::string::npos);
  EXPECT_EQ(out, *rendered + "\n");
  EXPECT_FALSE(nothing);
  EXPECT_EQ(testing::log_lines("ERROR"),
            std::vector<std::string>{"Data not set, cannot render template"});
  // A document that is not a mapping counts as none.
  Reporting not_a_map(own_document(core::Value::list({1})));
  EXPECT_FALSE(r.print_template("messages"));
}

TEST(PrebuiltProgram, CannotPrebuildFromItsOwnTemplates) {
  // The built program's loader cannot list what it carries.
  if (!carries_compiled_templates()) GTEST_SKIP() << "a development build reads templates/";
  testing::log_stream();
  testing::clear_log();
  EXPECT_THROW(Reporting().compile_templates(), core::TypeError);
  EXPECT_EQ(testing::log_lines("INFO"), std::vector<std::string>{"compiling templates"});
}

}  // namespace
}  // namespace orvellan::reporting
