#include "core/environment.hpp"

#include <gtest/gtest.h>

#include "core/url/url.hpp"

namespace taloma::core {
namespace {

// The first mirror serves the document right under its host; the second and third are storage
// buckets with their bucket's segment before the same path.
TEST(ProductionEnvironment, MirrorsShareThePathAndTheLaterTwoHaveABucketSegment) {
  const std::string path = "/DeskTop-SingBox/app-config/20260831-app-config.json";
  const auto env = production_environment();
  for (std::size_t i = 0; i < env.mirror_urls.size(); ++i) {
    SCOPED_TRACE(env.mirror_urls[i]);
    const auto url = url::parse(env.mirror_urls[i]);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->protocol(), "https:");
    const std::string pathname = url->pathname();
    ASSERT_TRUE(pathname.ends_with(path));
    const std::string before = pathname.substr(0, pathname.size() - path.size());
    if (i == 0) {
      EXPECT_EQ(before, "");
    } else {
      ASSERT_TRUE(before.starts_with('/'));
      EXPECT_GT(before.size(), 1u);
      EXPECT_EQ(before.find('/', 1), std::string::npos) << "one segment only";
    }
  }
}

}  // namespace
}  // namespace taloma::core
