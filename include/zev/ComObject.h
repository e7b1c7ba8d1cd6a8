// The IUnknown of our COM objects: a table of the interfaces an object answers QueryInterface
// for, an atomic reference count, and ComObject, which joins both for an object that is not
// aggregated. An object that can be aggregated uses the table and the count from its inner
// unknown and delegates its interfaces' IUnknown to the controlling one.
#pragma once

#include <atomic>
#include <cstddef>

#include <objbase.h>

namespace zev {

// One row of an interface table: an IID and how to reach the interface it names.
template <typename Object> struct InterfaceEntry {
  const IID& iid;
  IUnknown* (*reach)(Object*);
};

template <typename Object> struct InterfaceTable {
  template <std::size_t N>
  InterfaceTable(const InterfaceEntry<Object> (&table)[N]) noexcept : rows(table), count(N) {}
  const InterfaceEntry<Object>* rows;
  std::size_t count;
};

// A row answering iid with the object's Interface.
template <typename Interface, typename Object> InterfaceEntry<Object> Implements(const IID& iid) {
  return {iid, [](Object* object) -> IUnknown* { return static_cast<Interface*>(object); }};
}

// QueryInterface by the table: null out-pointer E_POINTER; an IID the table does not name
// E_NOINTERFACE with a null result; IID_IUnknown answers with identity, or when that is null with
// the first row's interface, so that every IUnknown query yields the same pointer. The pointer
// handed out gets a reference through its own AddRef.
template <typename Object>
HRESULT QueryTable(Object* object, InterfaceTable<Object> table, REFIID riid, void** ppv,
                   IUnknown* identity = nullptr) noexcept {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  IUnknown* found = nullptr;
  if (riid == IID_IUnknown) {
    found = identity ? identity : table.rows[0].reach(object);
  } else {
    for (std::size_t i = 0; i < table.count && !found; ++i)
      if (table.rows[i].iid == riid)
        found = table.rows[i].reach(object);
  }
  if (!found)
    return E_NOINTERFACE;
  found->AddRef();
  *ppv = found;
  return S_OK;
}

// A reference count several threads may change at once; the last Drop sees every write made
// before the other references were dropped.
class RefCount {
public:
  explicit RefCount(ULONG initial) noexcept : count_(initial) {}
  ULONG Add() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The references left; zero means the object is to be deleted.
  ULONG Drop() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
  std::atomic<ULONG> count_;
};

// Base of an object that implements the interfaces Implemented and is not aggregated. Derived provides
//   static zev::InterfaceTable<Derived> Interfaces();
// and starts with initialReferences (one for the creator's pointer, unless it queries first).
// The last Release deletes the object.
template <typename Derived, typename... Implemented> class ComObject : public Implemented... {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    Derived* self = static_cast<Derived*>(this);
    return QueryTable(self, Derived::Interfaces(), riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return refs_.Add(); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = refs_.Drop();
    if (left == 0)
      delete this;
    return left;
  }

protected:
  explicit ComObject(ULONG initialReferences = 1) noexcept : refs_(initialReferences) {}
  virtual ~ComObject() = default;

private:
  RefCount refs_;
};

} // namespace zev
