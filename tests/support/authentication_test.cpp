#include "driver/support/authentication.h"

#include <gtest/gtest.h>

#include "driver/support/url_join.h"

namespace korvane {
namespace {

TEST(DigestTest, ResponsesMatchPublishedVectors) {
  // RFC 2617 example inputs without quality of protection.
  EXPECT_EQ(DigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093"),
            "670fd8c2df070c60b045671b8b24ff02");
  // A real camera's challenge (realm with a blank), answered for the stream's base URL.
  EXPECT_EQ(DigestAuthorizationLine("Mufasa", "Surveillance Server", "Circle Of Life", "DESCRIBE",
                                    "rtsp://192.168.1.10:554/live", "98481030"),
            "Authorization: Digest username=\"Mufasa\", realm=\"Surveillance Server\", nonce=\"98481030\", "
            "uri=\"rtsp://192.168.1.10:554/live\", response=\"2ed16f38b6351e36c526b86391184eff\"\r\n");
  EXPECT_EQ(DigestResponse("Mufasa", "Surveillance Server", "Circle Of Life", "TEARDOWN",
                           "rtsp://192.168.1.10:554/live", "98481030"),
            "be9c52fbbea3381644fce654bb267067");
}

TEST(DigestTest, QuotesInValuesCannotBreakTheHeader) {
  const std::string line = DigestAuthorizationLine("a\"b", "r\\", "p", "OPTIONS", "rtsp://h:1/", "n");
  EXPECT_NE(line.find("username=\"a\\\"b\", realm=\"r\\\\\""), std::string::npos) << line;
}

TEST(AuthChallengeTest, ReadsQuotedValuesWithBlanksAndCommas) {
  AuthChallenge challenge;
  ASSERT_TRUE(ParseAuthChallenge("Digest realm=\"Surveillance Server\", nonce=\"98481030\"", challenge));
  EXPECT_EQ(challenge.scheme, AuthScheme::kDigest);
  EXPECT_EQ(challenge.realm, "Surveillance Server");
  EXPECT_EQ(challenge.nonce, "98481030");

  ASSERT_TRUE(ParseAuthChallenge(
      "digest  qop=\"auth,auth-int\",NONCE=abc123, Realm=\"a, \\\"b\\\"\", stale=FALSE, algorithm=MD5", challenge));
  EXPECT_EQ(challenge.scheme, AuthScheme::kDigest);
  EXPECT_EQ(challenge.realm, "a, \"b\"");
  EXPECT_EQ(challenge.nonce, "abc123");

  ASSERT_TRUE(ParseAuthChallenge("Basic realm=\"IP Camera\"", challenge));
  EXPECT_EQ(challenge.scheme, AuthScheme::kBasic);
  EXPECT_EQ(challenge.realm, "IP Camera");
  // Unterminated quotes and bare tokens end the value, nothing more.
  ASSERT_TRUE(ParseAuthChallenge("Digest realm=\"open, nonce", challenge));
  EXPECT_EQ(challenge.realm, "open, nonce");
  EXPECT_EQ(challenge.nonce, "");
  EXPECT_FALSE(ParseAuthChallenge("Bearer realm=\"x\"", challenge));
  EXPECT_FALSE(ParseAuthChallenge("", challenge));
}

TEST(BasicAuthorizationTest, EncodesOrRefusesCredentialsTooLongForTheBuffer) {
  std::string line;
  ASSERT_TRUE(BasicAuthorizationLine("Aladdin", "open sesame", line));
  EXPECT_EQ(line, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  // 72 bytes joined still fit the 100-character credential buffer; 73 do not.
  EXPECT_TRUE(BasicAuthorizationLine(std::string(40, 'u'), std::string(31, 'p'), line));
  EXPECT_FALSE(BasicAuthorizationLine(std::string(40, 'u'), std::string(32, 'p'), line));
  EXPECT_EQ(line, "");
}

TEST(UrlJoinTest, AbsoluteControlsStandRelativeOnesAreAppended) {
  EXPECT_EQ(JoinUrl("rtsp://10.0.0.1:554/live", "rtsp://10.0.0.1/media/metadata"), "rtsp://10.0.0.1/media/metadata");
  EXPECT_EQ(JoinUrl("rtsp://10.0.0.1:554/live", "RTSP://x/y"), "RTSP://x/y");
  EXPECT_EQ(JoinUrl("rtsp://10.0.0.1:554/live", "trackID=3"), "rtsp://10.0.0.1:554/live/trackID=3");
  EXPECT_EQ(JoinUrl("rtsp://10.0.0.1:554/", "trackID=3"), "rtsp://10.0.0.1:554/trackID=3");
  // A base with a query keeps it: cameras expect the control appended.
  EXPECT_EQ(JoinUrl("rtsp://10.0.0.1:554/cam/realmonitor?channel=1&proto=Onvif/", "trackID=4"),
            "rtsp://10.0.0.1:554/cam/realmonitor?channel=1&proto=Onvif/trackID=4");
  EXPECT_FALSE(IsAbsoluteUrl("stream=0"));
  EXPECT_FALSE(IsAbsoluteUrl("1rtsp://x"));
  EXPECT_TRUE(IsAbsoluteUrl("rtsps://x"));
}

}  // namespace
}  // namespace korvane
