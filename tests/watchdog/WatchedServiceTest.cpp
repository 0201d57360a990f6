/*
 * Checks the table of watched services against a second copy of its contents written out by hand,
 * then checks the lookup by port. The expected rows are matched to the table by index, so order
 * counts as much as content. No socket is opened and no service is touched: the tests only read
 * constant data and call the lookup.
 */
#include "watchdog/WatchedService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::FromCp949;

struct Row {
  int Port;
  const char* ServiceName;
  // Differs from ServiceName in the third row only, where the texts say VeskBox while the service
  // is VozurirErodevIzudeva40.
  const char* Label;
  const wchar_t* AllocationFailed;
  const wchar_t* CreateFailed;
  const wchar_t* Connect;
};

// The tests index these rows up to WatchedServiceCount, so a service added to the table needs its
// row here, at the same position.
const Row kRows[] = {
    {55051, "VeskD", "VeskD", L"* ERROR : VeskD검사용 소켓생성용 메모리가 부족합니다.\r\n",
     L"* ERROR : VeskD용 소켓 Create실패\r\n", L"* ERROR : VeskD용 소켓 Coonect함수.\r\n"},
    {55052, "MarnD", "MarnD", L"* ERROR : MarnD검사용 소켓생성용 메모리가 부족합니다.\r\n",
     L"* ERROR : MarnD용 소켓 Create실패\r\n", L"* ERROR : MarnD용 소켓 Coonect함수.\r\n"},
    {55053, "VozurirErodevIzudeva40", "VeskBox", L"* ERROR : VeskBox검사용 소켓생성용 메모리가 부족합니다.\r\n",
     L"* ERROR : VeskBox용 소켓 Create실패\r\n", L"* ERROR : VeskBox용 소켓 Coonect함수.\r\n"},
    {55054, "Vesk_VididE", "Vesk_VididE", L"* ERROR : Vesk_VididE검사용 소켓생성용 메모리가 부족합니다.\r\n",
     L"* ERROR : Vesk_VididE용 소켓 Create실패\r\n", L"* ERROR : Vesk_VididE용 소켓 Coonect함수.\r\n"},
};

TEST(WatchedServiceTest, RowsAreTheFourSiblingsInProbeOrder) {
  // An assertion that ends the test, since the loop below would otherwise index kRows with a count
  // that does not match it.
  ASSERT_EQ(4, WatchedServiceCount);
  for (int i = 0; i < WatchedServiceCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kRows[i].Port, WatchedServices[i].Port);
    EXPECT_STREQ(kRows[i].ServiceName, WatchedServices[i].ServiceName);
    EXPECT_STREQ(kRows[i].Label, WatchedServices[i].Label);
  }
}

TEST(WatchedServiceTest, SweepMessagesAreTheRowsKoreanTextsInCodePage949) {
  for (int i = 0; i < WatchedServiceCount; ++i) {
    SCOPED_TRACE(kRows[i].Label);
    // The whole text has to match, its spelling and the closing line break included.
    EXPECT_EQ(kRows[i].AllocationFailed, FromCp949(WatchedServices[i].AllocationFailedMessage));
    EXPECT_EQ(kRows[i].CreateFailed, FromCp949(WatchedServices[i].CreateFailedMessage));
    EXPECT_EQ(kRows[i].Connect, FromCp949(WatchedServices[i].ConnectMessage));
  }
}

// The messages are passed as formats: a stray conversion would read an
// argument that is not there.
TEST(WatchedServiceTest, SweepMessagesHoldNoConversion) {
  for (const WatchedService& row : WatchedServices) {
    for (const char* message : {row.AllocationFailedMessage, row.CreateFailedMessage, row.ConnectMessage}) {
      // Stricter than formatting needs: even an escaped "%%" fails here.
      EXPECT_EQ(nullptr, strchr(message, '%')) << row.Label;
    }
  }
}

TEST(WatchedServiceTest, FindsTheRowOfEachWatchedPort) {
  for (int i = 0; i < WatchedServiceCount; ++i) {
    // Compares addresses, so the lookup must return the table's own row; an equal copy would fail.
    EXPECT_EQ(&WatchedServices[i], FindWatchedService(kRows[i].Port)) << kRows[i].Port;
  }
}

TEST(WatchedServiceTest, OtherPortsHaveNoRow) {
  // 55050 and 55055 lie just outside the range. 65536 + 55051 is 120587, whose low 16 bits are
  // 55051 again: a lookup that narrowed the port to 16 bits would wrongly find the first row.
  for (int port : {0, -1, -55051, 55050, 55055, 80, 65536 + 55051}) {
    EXPECT_EQ(nullptr, FindWatchedService(port)) << port;
  }
}

}  // namespace
