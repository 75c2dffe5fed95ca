// The network device: remote hardware at an IPv4 address, whose children are
// reached through the register protocol over UDP.

#include <string>

#include "zelt_error.h"
#include "zelt_py_module.h"
#include "zelt_py_ops.h"
#include "zelt_py_wrap.h"

namespace bp = boost::python;

namespace zeltpy {

namespace {

class INoQvlDevWrap : public DevWrap<WrapBase<INoQvlDev> > {
  mutable std::string ipAddress_;

 public:
  using DevWrap<WrapBase<INoQvlDev> >::addAtAddress;
  void addAtAddress(Field child, ProtocolVersion version, unsigned dport, unsigned timeoutUs, unsigned retryCnt,
                    uint8_t vc) override
  {
    callPy<void>("addAtAddress", child, version, dport, timeoutUs, retryCnt, vc);
  }
  void addAtStream(Field child, unsigned dport, unsigned timeoutUs, unsigned inQDepth, unsigned outQDepth,
                   unsigned ldFrameWinSize, unsigned ldFragWinSize, unsigned nUdpThreads) override
  {
    callPy<void>("addAtStream", child, dport, timeoutUs, inQDepth, outQDepth, ldFrameWinSize, ldFragWinSize,
                 nUdpThreads);
  }
  const char *getIpAddressString() const override
  {
    ipAddress_ = callPy<std::string>("getIpAddressString");
    return ipAddress_.c_str();
  }
};

NoQvlDev createNoQvlDev(const std::string &name, const std::string &ipaddr)
{
  return INoQvlDev::create(name.c_str(), ipaddr.c_str());
}

void noqvlAddAtAddress(INoQvlDev &self, Field child, INoQvlDev::ProtocolVersion version, unsigned dport,
                       unsigned timeoutUs, unsigned retryCnt, int vc)
{
  // The native operation takes the channel as a byte; a larger number must
  // not silently become another channel.
  if (vc < 0 || vc > 255) throw InvalidArgError("Virtual channel number out of range");
  nativeSelf(self).addAtAddress(required(child, "child"), version, dport, timeoutUs, retryCnt,
                                static_cast<uint8_t>(vc));
}

void noqvlAddAtStream(INoQvlDev &self, Field child, unsigned dport, unsigned timeoutUs, unsigned inQDepth,
                      unsigned outQDepth, unsigned ldFrameWinSize, unsigned ldFragWinSize, unsigned nUdpThreads)
{
  nativeSelf(self).addAtStream(required(child, "child"), dport, timeoutUs, inQDepth, outQDepth, ldFrameWinSize,
                               ldFragWinSize, nUdpThreads);
}

std::string ipAddressString(const INoQvlDev &self) { return nativeSelf(self).getIpAddressString(); }

}  // namespace

void registerNoQvlDev()
{
  bp::class_<INoQvlDevWrap, bp::bases<IDev>, boost::noncopyable> cls(
      "INoQvlDev", "A device that stands for remote hardware at an IPv4 address, reached over UDP.", bp::init<>());
  {
    bp::scope inClass = cls;
    bp::enum_<INoQvlDev::ProtocolVersion>("ProtocolVersion", "Version of the register-access protocol.")
        .value("TKV_UDP_V1", INoQvlDev::TKV_UDP_V1)
        .value("TKV_UDP_V2", INoQvlDev::TKV_UDP_V2)
        .export_values();
  }
  cls.def("create", &createNoQvlDev, (bp::arg("name"), bp::arg("ipaddr")),
          "A new network device for the peer at ipaddr (dotted IPv4 text).")
      .staticmethod("create")
      .def("addAtAddress", &noqvlAddAtAddress,
           (bp::arg("child"), bp::arg("version") = INoQvlDev::TKV_UDP_V2, bp::arg("dport") = INoQvlDev::DFLT_DPORT,
            bp::arg("timeoutUs") = INoQvlDev::DFLT_TIMEOUT_US, bp::arg("retryCnt") = INoQvlDev::DFLT_RETRY_CNT,
            bp::arg("vc") = 0),
           "Places child behind the register protocol of the given version at UDP port dport and virtual "
           "channel vc, with the nominal time-out per reply in microseconds and the number of retries.")
      .def("addAtStream", &noqvlAddAtStream,
           (bp::arg("child"), bp::arg("dport"), bp::arg("timeoutUs"), bp::arg("inQDepth") = 32,
            bp::arg("outQDepth") = 16, bp::arg("ldFrameWinSize") = 4, bp::arg("ldFragWinSize") = 4,
            bp::arg("nUdpThreads") = 2),
           "Places child as a stream endpoint at UDP port dport (not supported yet).")
      .def("getIpAddressString", &ipAddressString, "The peer's address as given at creation.");
  defDevOps<INoQvlDev>(cls);
  registerHandle<INoQvlDev>();
  acceptDevKind<INoQvlDev>();
}

}  // namespace zeltpy
