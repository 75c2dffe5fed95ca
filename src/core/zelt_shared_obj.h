#ifndef ZELT_SHARED_OBJ_H
#define ZELT_SHARED_OBJ_H

// Base of every object that hands out shared handles to itself. Such objects
// are constructed only by the factories below: a constructor needs a Key,
// which only CShObj makes. The factory wraps the object, stores a weak self
// handle in it and only then runs start(), so an object must not hand out its
// own handle before start().

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <typeinfo>
#include <utility>

#include "zelt_obj_cnt.h"

class CShObj;
typedef boost::shared_ptr<CShObj> ShObj;
typedef boost::weak_ptr<CShObj> WShObj;

class CShObj {
 public:
  class StolenKeyError {};
  class CloneNotImplementedError {};

  // Construction key. A copy takes over the validity of its source and leaves
  // the source invalid, so a key cannot be duplicated.
  class Key {
    bool good_;
    Key() : good_(true) {}
    friend class CShObj;

   public:
    Key(Key &orig) : good_(orig.good_) { orig.good_ = false; }
    Key &operator=(Key &orig)
    {
      good_ = orig.good_;
      orig.good_ = false;
      return *this;
    }
    bool isValid() const { return good_; }
  };

 private:
  WShObj self_;

  template <typename T>
  static boost::shared_ptr<T> wrap(T *p)
  {
    boost::shared_ptr<T> h(p);
    CShObj *base = h.get();
    base->self_ = h;
    base->start();
    return h;
  }

 protected:
  // Runs once, after the self handle is set.
  virtual void start() {}

 public:
  explicit CShObj(Key &k);
  CShObj(const CShObj &orig, Key &k);
  CShObj(const CShObj &) = delete;
  CShObj &operator=(const CShObj &) = delete;
  virtual ~CShObj();

  // Returns a new, caller-owned copy. Every class that supports copying
  // overrides it; clone<P>() rejects copies of the wrong class.
  virtual CShObj *clone(Key &k) { return new CShObj(*this, k); }

  template <typename P, typename... A>
  static P create(A &&...args)
  {
    typedef typename P::element_type T;
    Key k;
    return wrap(new T(k, std::forward<A>(args)...));
  }

  template <typename T>
  static boost::shared_ptr<T> setSelf(T *p)
  {
    return wrap(p);
  }

  // Raises boost::bad_weak_ptr when no live self handle exists (for example
  // inside a constructor).
  template <typename P>
  P getSelfAs()
  {
    return boost::static_pointer_cast<typename P::element_type>(ShObj(self_));
  }

  template <typename P>
  P getSelfAsConst() const
  {
    return boost::static_pointer_cast<typename P::element_type>(ShObj(self_));
  }

  template <typename P>
  static P clone(P orig)
  {
    typedef typename P::element_type T;
    Key k;
    CShObj *copy = orig->clone(k);
    if (typeid(*copy) != typeid(*orig)) {
      delete copy;
      throw CloneNotImplementedError();
    }
    return wrap(static_cast<T *>(copy));
  }

  static ZeltObjCounter &sh_ocnt_();
};

#endif
