// The pure parts of the shared HTTP client: reason phrases, header lookup and the proxy rule.
#include <gtest/gtest.h>

#include "common/http_client.h"

namespace {

using namespace parly::common;

TEST(HttpClient, StatusTextCarriesTheReasonPhrase) {
  EXPECT_EQ(http_status_text(400), "400 Bad Request");
  EXPECT_EQ(http_status_text(401), "401 Unauthorized");
  EXPECT_EQ(http_status_text(299), "299");
}

TEST(HttpClient, LoopbackIsNeverProxiedAndTheUsersListIsKept) {
  EXPECT_EQ(no_proxy_list(std::nullopt), "localhost,127.0.0.0/8,::1");
  EXPECT_EQ(no_proxy_list(" corp.example,10.0.0.0/8 "), "localhost,127.0.0.0/8,::1,corp.example,10.0.0.0/8");
  EXPECT_EQ(no_proxy_list("*"), "*");
  EXPECT_EQ(no_proxy_list(""), "localhost,127.0.0.0/8,::1");
}

TEST(HttpClient, HeaderLookupIgnoresCase) {
  const HttpHeaders headers = {{"Content-Type", "a"}, {"content-type", "b"}};
  EXPECT_EQ(find_header(headers, "CONTENT-TYPE"), "a");
  EXPECT_FALSE(find_header(headers, "x").has_value());
}

// A header that would split the request is refused before anything is sent.
TEST(HttpClient, RefusesHeadersWithLineBreaks) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client.has_value());
  HttpRequest request;
  request.url = "http://127.0.0.1:9/";
  request.headers = {{"Authorization", "Bearer a\r\nX-Other: 1"}};
  auto response = client->perform(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "invalid HTTP header Authorization");
}

}  // namespace
