// Writing a description: walks a hierarchy and emits, for every entry, its
// kind, its own properties and the properties of its placement, in the
// vocabulary the loader reads. Values that the loader would give anyway
// (defaults, inherited cache attributes) are left out.

#include <errno.h>
#include <stdio.h>

#include <yaml-cpp/yaml.h>

#include "zelt_description.h"
#include "zelt_description_schema.h"
#include "zelt_int_field.h"
#include "zelt_mmio_dev.h"
#include "zelt_noqvl_dev.h"
#include "zelt_sequence_command.h"
#include "zelt_udp_stream_address.h"
#include "zelt_udp_tkv_address.h"

namespace {

using namespace zeltdesc;

// The description's kind of an entry; the internal class of each kind is
// then known, and the properties are read from it.
Kind kindOf(const CEntryImpl *e)
{
  switch (e->getKind()) {
    case IEntry::NETWORK_DEV:
      return KIND_NETWORK;
    case IEntry::MMIO_DEV:
      return KIND_MMIO;
    case IEntry::MEM_DEV:
      return KIND_MEM;
    case IEntry::PLAIN_DEV:
      return KIND_DEV;
    case IEntry::INT_FIELD:
      return KIND_INT;
    case IEntry::COMMAND_FIELD:
      return KIND_COMMAND;
    default:
      return KIND_FIELD;
  }
}

bool needsQuotes(const std::string &v)
{
  if (v.empty())
    return false;
  if (v.front() == ' ' || v.back() == ' ')
    return true;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

class Writer {
  YAML::Emitter out_;

  // A plain scalar loses control characters (a carriage return reads back
  // as a line break) and surrounding blanks: such texts go out double-quoted,
  // with escapes. The emitter writes a delete character as it is, which YAML
  // does not allow in a text; escaping every character beyond ASCII escapes
  // it too.
  void text(const std::string &v)
  {
    if (needsQuotes(v))
      out_ << YAML::DoubleQuoted;
    if (v.find('\x7f') != std::string::npos)
      out_ << YAML::EscapeNonAscii;
    out_ << v;
  }
  void hex(const char *key, uint64_t v) { out_ << YAML::Key << key << YAML::Value << YAML::Hex << v << YAML::Dec; }
  void num(const std::string &key, uint64_t v)
  {
    out_ << YAML::Key;
    text(key);
    out_ << YAML::Value << v;
  }
  // A value of a signed field goes out negative where it is.
  void value(const std::string &key, uint64_t v, bool isSigned)
  {
    if (isSigned && static_cast<int64_t>(v) < 0) {
      out_ << YAML::Key;
      text(key);
      out_ << YAML::Value << static_cast<int64_t>(v);
    } else {
      num(key, v);
    }
  }
  void str(const char *key, const std::string &v)
  {
    out_ << YAML::Key << key << YAML::Value;
    text(v);
  }

  void entry(const CEntryImpl *e, Kind kind, IField::Cacheable inherited, const IAddress *placement);
  void intProperties(const CIntEntryImpl *f, const IAddress *placement);
  void sequence(const CSequenceCommandImpl *c, const CDevImpl *holder);
  void placement(const IAddress *a, Kind parentKind, Kind kind, const CDevImpl *parent);
  void children(const CDevImpl *d, Kind kind);

 public:
  std::string write(Dev top);
};

// The register a field was placed by, if it was (registerBits 0 otherwise).
static CMMIODevImpl::RegisterBit registerBitOf(const IAddress *placement)
{
  const CMMIOAddressImpl *m = dynamic_cast<const CMMIOAddressImpl *>(placement);
  return m ? m->getRegisterBit() : CMMIODevImpl::RegisterBit{0, 0, 0};
}

void Writer::intProperties(const CIntEntryImpl *f, const IAddress *placement)
{
  if (f->getSizeBits() != IIntField::DFLT_SIZE_BITS)
    num("bits", f->getSizeBits());
  const CMMIODevImpl::RegisterBit r = registerBitOf(placement);
  const uint64_t lsBit = r.registerBits ? r.bit : static_cast<uint64_t>(f->getLsBit());
  if (lsBit != IIntField::DFLT_LS_BIT)
    num("ls-bit", lsBit);
  if (f->isSigned())
    out_ << YAML::Key << "signed" << YAML::Value << true;
  if (f->getMode() != IIntField::DFLT_MODE)
    str("mode", choiceName(modeChoices(), f->getMode()));
  if (f->getWordSwap())
    num("word-swap", f->getWordSwap());
  if (!f->isRepeatable())
    out_ << YAML::Key << "repeatable" << YAML::Value << false;
  if (Enum e = f->getEnum()) {
    out_ << YAML::Key << "enum" << YAML::Value << YAML::BeginMap;
    for (IEnum::iterator it = e->begin(); it != e->end(); ++it)
      value(*(*it).first, (*it).second, f->isSigned());
    out_ << YAML::EndMap;
  }
  // In hexadecimal as register values are read, negative where it is.
  const uint64_t reset = f->getResetValue();
  if (f->isSigned() && static_cast<int64_t>(reset) < 0)
    value("reset", reset, true);
  else if (reset)
    hex("reset", reset);
}

void Writer::entry(const CEntryImpl *e, Kind kind, IField::Cacheable inherited, const IAddress *placement)
{
  str("name", e->getName());
  str("kind", choiceName(kindChoices(), kind));
  if (*e->getDescription())
    str("description", e->getDescription());
  // A device decides its own attribute when it is created; other entries
  // take their container's when placed undecided.
  const IField::Cacheable loaded = isDevice(kind) ? IField::WT_CACHEABLE : inherited;
  if (e->getCacheable() != loaded)
    str("cache", choiceName(cacheChoices(), e->getCacheable()));
  switch (kind) {
    case KIND_FIELD:
    case KIND_DEV:
      if (e->getSize())
        hex("size", e->getSize());
      break;
    case KIND_MEM:
      hex("size", e->getSize());
      break;
    case KIND_MMIO: {
      hex("size", e->getSize());
      ByteOrder o = static_cast<const CMMIODevImpl *>(e)->getByteOrder();
      if (o != UNKNOWN)
        str("byte-order", choiceName(byteOrderChoices(), o));
      break;
    }
    case KIND_NETWORK: {
      const std::string ip = static_cast<const CNoQvlDevImpl *>(e)->getIpAddressString();
      if (ip != "ANY")
        str("address", ip);
      break;
    }
    case KIND_INT:
      intProperties(static_cast<const CIntEntryImpl *>(e), placement);
      break;
    default:
      break;
  }
}

// Whether path below d reaches a signed integer field; false when it reaches
// none (the loader then says what is wrong with the step).
static bool isSignedField(const CDevImpl *d, const std::string &path)
{
  try {
    Child c = d->findByName(path.c_str())->tail();
    if (c->getKind() != IEntry::INT_FIELD)
      return false;
    const IAddress *a = static_cast<const IAddress *>(c.get());
    return static_cast<const CIntEntryImpl *>(a->getEntryImpl().get())->isSigned();
  } catch (const ZELTError &) {
    return false;
  }
}

// The steps of a sequence command; a value is written negative where its
// field is signed and the value is negative in two's complement, so that it
// loads back into the same bits.
void Writer::sequence(const CSequenceCommandImpl *c, const CDevImpl *holder)
{
  out_ << YAML::Key << "sequence" << YAML::Value << YAML::BeginSeq;
  for (const CSequenceCommandImpl::Step &s : c->getSequence()) {
    out_ << YAML::Flow << YAML::BeginMap;
    str("path", s.path);
    if (!s.name.empty())
      str("value", s.name);
    else if (static_cast<int64_t>(s.value) < 0 && isSignedField(holder, s.path))
      out_ << YAML::Key << "value" << YAML::Value << static_cast<int64_t>(s.value);
    else
      hex("value", s.value);
    if (s.delayUs)
      num("delay-us", s.delayUs);
    out_ << YAML::EndMap;
  }
  out_ << YAML::EndSeq;
}

void Writer::placement(const IAddress *a, Kind parentKind, Kind kind, const CDevImpl *parent)
{
  switch (parentKind) {
    case KIND_MMIO: {
      const CMMIOAddressImpl *m = static_cast<const CMMIOAddressImpl *>(a);
      // A field placed by its bit within a register is written so again:
      // the register's offset (its bit was written with the field), and
      // the register's width where the loader would not take it anyway.
      const CMMIODevImpl::RegisterBit &r = m->getRegisterBit();
      hex("offset", r.registerBits ? r.offset : m->getOffset());
      if (r.registerBits && (r.registerBits != DFLT_REGISTER_BITS || r.bit <= 7))
        num("register-bits", r.registerBits);
      if (a->getNelms() != 1)
        num("count", a->getNelms());
      if (m->getStride() != a->getEntryImpl()->getSize())
        hex("stride", m->getStride());
      // The placement's order is written where it differs from what the
      // loader gives it (the device's default, else the host's); on a
      // memory-mapped child the key is the child's own default instead.
      ByteOrder deflt = static_cast<const CMMIODevImpl *>(parent)->getByteOrder();
      if (deflt == UNKNOWN)
        deflt = hostByteOrder();
      if (kind != KIND_MMIO && a->getByteOrder() != deflt)
        str("byte-order", choiceName(byteOrderChoices(), a->getByteOrder()));
      break;
    }
    case KIND_NETWORK:
      if (a->getAddressKind() == IChild::REGISTER_CLIENT) {
        const CUdpTKVAddressImpl *t = static_cast<const CUdpTKVAddressImpl *>(a);
        if (t->getProtoVersion() != INoQvlDev::TKV_UDP_V2)
          num("protocol", t->getProtoVersion());
        num("port", t->getDport());
        if (t->getTimeoutUs() != INoQvlDev::DFLT_TIMEOUT_US)
          num("timeout-us", t->getTimeoutUs());
        if (t->getRetryCount() != INoQvlDev::DFLT_RETRY_CNT)
          num("retries", t->getRetryCount());
        if (t->getVC())
          num("vc", t->getVC());
        if (t->getInFlight() != INoQvlDev::DFLT_IN_FLIGHT)
          num("in-flight", t->getInFlight());
      } else if (a->getAddressKind() == IChild::STREAM_ENDPOINT) {
        const CUdpStreamAddressImpl *s = static_cast<const CUdpStreamAddressImpl *>(a);
        const CUdpStreamAddressImpl::Config &c = s->getConfig();
        out_ << YAML::Key << "stream" << YAML::Value << YAML::BeginMap;
        num("port", s->getDport());
        num("timeout-us", c.timeoutUs);
        if (c.inQDepth != STREAM_IN_QUEUE_DEPTH)
          num("in-queue-depth", c.inQDepth);
        if (c.outQDepth != STREAM_OUT_QUEUE_DEPTH)
          num("out-queue-depth", c.outQDepth);
        if (c.ldFrameWinSize != STREAM_LD_FRAME_WIN)
          num("frame-window", c.ldFrameWinSize);
        if (c.ldFragWinSize != STREAM_LD_FRAG_WIN)
          num("fragment-window", c.ldFragWinSize);
        if (c.nUdpThreads != STREAM_UDP_THREADS)
          num("threads", c.nUdpThreads);
        if (std::string(s->getSampleType()) != DFLT_SAMPLE_TYPE)
          str("sample-type", s->getSampleType());
        out_ << YAML::EndMap;
      } else {
        throw DescriptionError(std::string("cannot describe ") + a->getName() + " in network device " +
                               parent->getName() + ": placed without the register protocol or a stream");
      }
      break;
    default:
      if (a->getNelms() != 1)
        num("count", a->getNelms());
      break;
  }
}

void Writer::children(const CDevImpl *d, Kind kind)
{
  Children cs = d->getChildren();
  if (cs->empty())
    return;
  out_ << YAML::Key << "children" << YAML::Value << YAML::BeginSeq;
  for (const Child &c : *cs) {
    const IAddress *a = static_cast<const IAddress *>(c.get());
    const CEntryImpl *e = a->getEntryImpl().get();
    const Kind ck = kindOf(e);
    out_ << YAML::BeginMap;
    entry(e, ck, d->getCacheable(), a);
    if (const CSequenceCommandImpl *q = dynamic_cast<const CSequenceCommandImpl *>(e))
      sequence(q, d);
    placement(a, kind, ck, d);
    if (isDevice(ck))
      children(static_cast<const CDevImpl *>(e), ck);
    out_ << YAML::EndMap;
  }
  out_ << YAML::EndSeq;
}

std::string Writer::write(Dev top)
{
  EntryImpl e = top->getSelf();
  const Kind kind = kindOf(e.get());
  out_ << YAML::BeginMap << YAML::Key << "device" << YAML::Value << YAML::BeginMap;
  entry(e.get(), kind, IField::WT_CACHEABLE, nullptr);
  children(static_cast<const CDevImpl *>(e.get()), kind);
  out_ << YAML::EndMap << YAML::EndMap;
  return std::string(out_.c_str()) + "\n";
}

}  // namespace

std::string writeDescription(Dev top)
{
  Writer w;
  return w.write(top);
}

void saveDescription(Dev top, const std::string &fileName)
{
  const std::string text = writeDescription(top);
  FILE *f = fopen(fileName.c_str(), "w");
  if (!f)
    throw DescriptionError(fileName + ":1:1: cannot write the file: " + zeltSystemErrorText("open", errno));
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  if (fclose(f) != 0 || !ok)
    throw DescriptionError(fileName + ":1:1: cannot write the file: " + zeltSystemErrorText("write", errno));
}
