#ifndef ZELT_BENCH_RAW_UDP_SOCKET_H
#define ZELT_BENCH_RAW_UDP_SOCKET_H

// The socket of the benchmarks' raw clients: UDP, connected to ip:port,
// its receives timing out after timeoutUs so that a lost reply is sent again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

inline int connectedUdpSocket(const std::string &ip, uint16_t port, unsigned timeoutUs)
{
  int sd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = inet_addr(ip.c_str());
  if (sd < 0 || connect(sd, reinterpret_cast<struct sockaddr *>(&to), sizeof(to))) {
    if (sd >= 0)
      close(sd);
    throw std::runtime_error("raw client: cannot connect to " + ip + ":" + std::to_string(port));
  }
  struct timeval tv = {static_cast<time_t>(timeoutUs / 1000000), static_cast<suseconds_t>(timeoutUs % 1000000)};
  setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return sd;
}

#endif
