// The network device: remote hardware at an IPv4 address, whose children are
// reached through the register protocol or as data streams over UDP.

#include <signal.h>

#include <string>

#include "zelt_error.h"
#include "zelt_py_module.h"
#include "zelt_py_ops.h"
#include "zelt_py_text.h"
#include "zelt_py_wrap.h"

namespace bp = boost::python;

namespace zeltpy {

namespace {

class INoQvlDevWrap : public DevWrap<WrapBase<INoQvlDev> > {
  // Keeps the text alive after getIpAddressString returns, since that method hands out a bare
  // pointer; mutable because the method is const.
  mutable std::string ipAddress_;

 public:
  using DevWrap<WrapBase<INoQvlDev> >::addAtAddress;
  void addAtAddress(Field child, ProtocolVersion version, unsigned dport, unsigned timeoutUs, unsigned retryCnt,
                    uint8_t vc, unsigned inFlight) override
  {
    callPy<void>("addAtAddress", child, version, dport, timeoutUs, retryCnt, vc, inFlight);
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

// Either text raises ValueError when it holds a NUL, before any device is created.
NoQvlDev createNoQvlDev(const std::string &name, const std::string &ipaddr)
{
  return INoQvlDev::create(cText(name), cText(ipaddr));
}

void noqvlAddAtAddress(INoQvlDev &self, Field child, INoQvlDev::ProtocolVersion version, unsigned dport,
                       unsigned timeoutUs, unsigned retryCnt, int vc, unsigned inFlight)
{
  // The native operation takes the channel as a byte; a larger number must
  // not silently become another channel.
  if (vc < 0 || vc > 255)
    throw InvalidArgError("Virtual channel number out of range");
  nativeSelf(self, "addAtAddress")
      .addAtAddress(required(child, "child"), version, dport, timeoutUs, retryCnt, static_cast<uint8_t>(vc), inFlight);
}

// Threads started while it lives block the signals that Python handles
// (they inherit the mask), so a Ctrl-C interrupts the interpreter's thread,
// also while it waits in a stream read, instead of a library thread.
class LibraryThreadsIgnoreSignals {
  // The calling thread's mask from before the constructor, which the destructor puts back.
  sigset_t saved_;

 public:
  LibraryThreadsIgnoreSignals()
  {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH})
      sigaddset(&s, sig);
    // SIG_BLOCK adds to the current mask, so signals the thread had already blocked stay blocked.
    // Only the calling thread is affected, so the object must be destroyed on the thread that
    // built it.
    pthread_sigmask(SIG_BLOCK, &s, &saved_);
  }
  // Restores the whole saved mask instead of unblocking the list, so a signal blocked beforehand
  // remains blocked. A listed signal that became pending for this thread meanwhile can be
  // delivered now.
  ~LibraryThreadsIgnoreSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  // A copy would restore the mask a second time, possibly after someone else had changed it.
  LibraryThreadsIgnoreSignals(const LibraryThreadsIgnoreSignals &) = delete;
  LibraryThreadsIgnoreSignals &operator=(const LibraryThreadsIgnoreSignals &) = delete;
};

void noqvlAddAtStream(INoQvlDev &self, Field child, unsigned dport, unsigned timeoutUs, unsigned inQDepth,
                      unsigned outQDepth, unsigned ldFrameWinSize, unsigned ldFragWinSize, unsigned nUdpThreads)
{
  INoQvlDev &dev = nativeSelf(self, "addAtStream");
  required(child, "child");
  // Built after the argument checks, so the mask is changed only around the library call; it is
  // restored on return and also when that call throws.
  LibraryThreadsIgnoreSignals blocked;
  dev.addAtStream(child, dport, timeoutUs, inQDepth, outQDepth, ldFrameWinSize, ldFragWinSize, nUdpThreads);
}

// A null address becomes None, and undecodable bytes are replaced.
bp::object ipAddressString(const INoQvlDev &self)
{
  return pythonText(nativeSelf(self, "getIpAddressString").getIpAddressString());
}

}  // namespace

void registerNoQvlDev()
{
  bp::class_<INoQvlDevWrap, bp::bases<IDev>, boost::noncopyable> cls(
      "INoQvlDev", "A device that stands for remote hardware at an IPv4 address, reached over UDP.", bp::init<>());
  {
    bp::scope inClass = cls;
    refuseUndefinedValues(
        bp::enum_<INoQvlDev::ProtocolVersion>("ProtocolVersion", "Version of the register-access protocol.")
            .value("TKV_UDP_V1", INoQvlDev::TKV_UDP_V1)
            .value("TKV_UDP_V2", INoQvlDev::TKV_UDP_V2)
            .export_values());
  }
  cls.def("create", &createNoQvlDev, (bp::arg("name"), bp::arg("ipaddr")),
          "A new network device for the peer at ipaddr (dotted IPv4 text).")
      .staticmethod("create")
      .def("addAtAddress", &noqvlAddAtAddress,
           (bp::arg("child"), bp::arg("version") = INoQvlDev::TKV_UDP_V2, bp::arg("dport") = INoQvlDev::DFLT_DPORT,
            bp::arg("timeoutUs") = INoQvlDev::DFLT_TIMEOUT_US, bp::arg("retryCnt") = INoQvlDev::DFLT_RETRY_CNT,
            bp::arg("vc") = 0, bp::arg("inFlight") = INoQvlDev::DFLT_IN_FLIGHT),
           "Places child behind the register protocol of the given version at UDP port dport and virtual "
           "channel vc, with the nominal time-out per reply in microseconds, the number of retries and the "
           "in-flight window: how many transactions the child keeps in flight at once.")
      .def("addAtStream", &noqvlAddAtStream,
           (bp::arg("child"), bp::arg("dport"), bp::arg("timeoutUs"), bp::arg("inQDepth") = INoQvlDev::DFLT_IN_Q_DEPTH,
            bp::arg("outQDepth") = INoQvlDev::DFLT_OUT_Q_DEPTH,
            bp::arg("ldFrameWinSize") = INoQvlDev::DFLT_LD_FRAME_WIN_SIZE,
            bp::arg("ldFragWinSize") = INoQvlDev::DFLT_LD_FRAG_WIN_SIZE,
            bp::arg("nUdpThreads") = INoQvlDev::DFLT_N_UDP_THREADS),
           "Places child as a stream endpoint at UDP port dport, read and written through IStream: "
           "timeoutUs is how long an incomplete frame may wait for its fragments, inQDepth the number of "
           "received fragments and outQDepth the number of complete frames that can wait, ldFrameWinSize "
           "and ldFragWinSize the base-2 logarithms of the frames and of the fragments per frame under "
           "reassembly (at most 11 and 24, their sum at most 22), nUdpThreads the number of receiver threads. Raises "
           "InvalidArgError when another child uses dport.")
      .def("getIpAddressString", &ipAddressString, "The peer's address as given at creation.");
  defDevOps<INoQvlDev>(cls);
  registerHandle<INoQvlDev>();
  acceptDevKind<INoQvlDev>();
}

}  // namespace zeltpy
