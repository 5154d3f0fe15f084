// libcurl linked into the Windows program: the table is complete without
// loading anything, and its sockets stay with this process.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/curl_library.h"

namespace velmor::platform {
namespace {

TEST(CurlLibraryTest, TableHoldsTheLinkedFunctions) {
  std::string error;
  const CurlLibrary* curl = LoadCurl(error);
  ASSERT_NE(curl, nullptr) << error;
  EXPECT_EQ(error, "");
#define VELMOR_CURL_PRESENT(name) EXPECT_NE(curl->name, nullptr) << #name;
  VELMOR_CURL_FUNCTIONS(VELMOR_CURL_PRESENT)
#undef VELMOR_CURL_PRESENT
  EXPECT_EQ(LoadCurl(error), curl);  // one table
  // The functions work: a handle is made and freed, nothing is sent.
  ASSERT_EQ(curl->global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* easy = curl->easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl->easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  curl->easy_cleanup(easy);
  EXPECT_STREQ(curl->easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

TEST(CurlLibraryTest, SocketsAreNotInherited) {
  std::string error;
  const CurlLibrary* curl = LoadCurl(error);
  ASSERT_NE(curl, nullptr) << error;
  ASSERT_EQ(curl->global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);  // starts Windows Sockets
  curl_socket_t s = OpenCurlSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, CURL_SOCKET_BAD);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  closesocket(s);
  EXPECT_EQ(OpenCurlSocket(-1, SOCK_STREAM, 0), CURL_SOCKET_BAD);
}

}  // namespace
}  // namespace velmor::platform
