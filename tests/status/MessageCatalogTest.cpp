#include "status/MessageCatalog.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/status/StatusTestSupport.h"
#include "watchdog/WatchedService.h"

namespace {

using namespace statustest;

// Every text the watchdog writes, typed here from its Korean, is known with
// the right kind and row: the restart's under the Windows service name, the
// sweep's under the label.
TEST(MessageCatalogTest, EveryWatchdogTextIsKnownByKindAndRow) {
  struct Kind {
    const wchar_t* Format;
    MessageKind Kind;
    bool ByLabel;
  } kinds[] = {
      {kStopSucceeded, MessageKind::StopSucceeded, false},
      {kStopFailed, MessageKind::StopFailed, false},
      {kOpenFailed, MessageKind::OpenFailed, false},
      {kStartSucceeded, MessageKind::StartSucceeded, false},
      {kStartFailed, MessageKind::StartFailed, false},
      {L"* ERROR : %s검사용 소켓생성용 메모리가 부족합니다.", MessageKind::ProbeMemory, true},
      {L"* ERROR : %s용 소켓 Create실패", MessageKind::ProbeCreate, true},
      {L"* ERROR : %s용 소켓 Coonect함수.", MessageKind::ProbeConnect, true},
  };
  const wchar_t* names[][2] = {{L"VeskD", L"VeskD"},
                               {L"MarnD", L"MarnD"},
                               {L"VozurirErodevIzudeva40", L"VeskBox"},
                               {L"Vesk_VididE", L"Vesk_VididE"}};
  for (int row = 0; row < WatchedServiceCount; ++row) {
    for (const Kind& kind : kinds) {
      const std::wstring text = Message(kind.Format, names[row][kind.ByLabel ? 1 : 0]);
      SCOPED_TRACE(Cp949(MessageKindName(kind.Kind)) + " " + WatchedServices[row].ServiceName);
      const KnownMessage known = IdentifyMessage(Cp949(text));
      EXPECT_EQ(kind.Kind, known.Kind);
      EXPECT_EQ(&WatchedServices[row], known.Service);
      EXPECT_EQ(kind.Kind == MessageKind::OpenFailed || kind.Kind == MessageKind::StartSucceeded ||
                    kind.Kind == MessageKind::StartFailed,
                IsRestartAttempt(kind.Kind));
    }
  }
}

// Near misses are not the watchdog's: a corrected spelling, a label where
// the restart names the service, a space the text does not have, the line
// end left on.
TEST(MessageCatalogTest, NearMissesAreUnknown) {
  for (const std::wstring& text : {
           std::wstring(L"* ERROR : VeskD용 소켓 Connect함수."),
           Message(kStartSucceeded, L"VeskBox"),
           std::wstring(L"* ERROR : MarnD 서비스의 OpenService 에러입니다."),
           Message(kStopFailed, L"MarnD") + L"\r\n",
           Message(kStartSucceeded, L"Other"),
           std::wstring(),
       }) {
    const KnownMessage known = IdentifyMessage(Cp949(text));
    EXPECT_EQ(MessageKind::Unknown, known.Kind) << Cp949(text);
    EXPECT_EQ(nullptr, known.Service);
  }
  EXPECT_STREQ(L"unknown", MessageKindName(MessageKind::Unknown));
}

}  // namespace
