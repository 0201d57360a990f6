/*
 * Holds the constant rows that tie each port to a service name and log texts, and the lookup by
 * port. The sweep walks the rows by index, while a restart knows only its port and searches for
 * the row.
 */
#include "watchdog/WatchedService.h"

// The texts are written in UTF-8 here and compiled to code page 949 bytes.
const WatchedService WatchedServices[WatchedServiceCount] = {
    {55051, "VeskD", "VeskD",
     "* ERROR : VeskD검사용 소켓생성용 메모리가 부족합니다.\r\n",
     "* ERROR : VeskD용 소켓 Create실패\r\n",
     "* ERROR : VeskD용 소켓 Coonect함수.\r\n"},
    {55052, "MarnD", "MarnD",
     "* ERROR : MarnD검사용 소켓생성용 메모리가 부족합니다.\r\n",
     "* ERROR : MarnD용 소켓 Create실패\r\n",
     "* ERROR : MarnD용 소켓 Coonect함수.\r\n"},
    {55053, "VozurirErodevIzudeva40", "VeskBox",
     "* ERROR : VeskBox검사용 소켓생성용 메모리가 부족합니다.\r\n",
     "* ERROR : VeskBox용 소켓 Create실패\r\n",
     "* ERROR : VeskBox용 소켓 Coonect함수.\r\n"},
    {55054, "Vesk_VididE", "Vesk_VididE",
     "* ERROR : Vesk_VididE검사용 소켓생성용 메모리가 부족합니다.\r\n",
     "* ERROR : Vesk_VididE용 소켓 Create실패\r\n",
     "* ERROR : Vesk_VididE용 소켓 Coonect함수.\r\n"},
};

// Filled by position: two swapped texts would still compile but log the wrong outcome.
const RestartMessageTexts RestartMessages = {
    "* SUCCESS : %s 서비스가 정상적으로 중단되었습니다.\r\n",
    "* ERROR : %s 서비스가 이미 중단되었거나 중단에 실패하였습니다.\r\n",
    "* ERROR : %s서비스의 OpenService 에러입니다.\r\n",
    "* SUCCESS : %s 서비스가 정상적으로 재시작되었습니다.\r\n",
    "* ERROR : %s 서비스가 시작되지 못했습니다.\r\n",
};

// For example, 55053 gives the third row, whose service name differs from its label.
const WatchedService* FindWatchedService(int port) {
  for (const WatchedService& service : WatchedServices) {
    // The loop variable is a reference, so this address is the table's own row and outlives the
    // call.
    if (service.Port == port) return &service;
  }
  return nullptr;
}
