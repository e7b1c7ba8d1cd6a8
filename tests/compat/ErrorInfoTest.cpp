/*
 * Checks error objects and the per-thread slot that carries them from a failing call to its
 * caller. An object is filled through ICreateErrorInfo and read through IErrorInfo; SetErrorInfo
 * puts it into the slot, and GetErrorInfo takes it out and leaves the slot empty. The slot holds
 * its own reference, so the tests release theirs right after setting it. Its content would outlast
 * a test on the same thread, which is why the fixture clears it after each one.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <oleauto.h>

namespace {

constexpr GUID kSomeInterface = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

// Takes ownership: the characters are copied by stored length and the BSTR is freed, so the caller
// must not touch it again. Null gives an empty string.
std::u16string Take(BSTR text) {
  std::u16string result = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  return result;
}

// The caller gets one reference and must release it. QueryInterface adds that reference before the
// creating one is dropped, which keeps the object alive in between.
IErrorInfo* MakeErrorInfo(const char16_t* source, const char16_t* description) {
  ICreateErrorInfo* create = nullptr;
  EXPECT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetSource(const_cast<LPOLESTR>(source));
  create->SetDescription(const_cast<LPOLESTR>(description));
  IErrorInfo* info = nullptr;
  EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  create->Release();
  return info;
}

class ErrorInfoTest : public ::testing::Test {
protected:
  void TearDown() override { SetErrorInfo(0, nullptr); }
};

TEST_F(ErrorInfoTest, CreatedObjectReadsBackWhatWasSet) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetGUID(kSomeInterface);
  create->SetSource(const_cast<LPOLESTR>(u"Sorvent.Test.1"));
  create->SetDescription(const_cast<LPOLESTR>(u"Die eingegebene PIN ist nicht gültig."));
  create->SetHelpFile(const_cast<LPOLESTR>(u"hilfe.chm"));
  create->SetHelpContext(42);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);

  GUID guid{};
  BSTR text = nullptr;
  DWORD context = 0;
  EXPECT_EQ(info->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, kSomeInterface);
  ASSERT_EQ(info->GetSource(&text), S_OK);
  EXPECT_EQ(Take(text), u"Sorvent.Test.1");
  ASSERT_EQ(info->GetDescription(&text), S_OK);
  EXPECT_EQ(Take(text), u"Die eingegebene PIN ist nicht gültig.");
  ASSERT_EQ(info->GetHelpFile(&text), S_OK);
  EXPECT_EQ(Take(text), u"hilfe.chm");
  EXPECT_EQ(info->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 42u);

  // COM identifies an object by the pointer it returns for IUnknown, so both interfaces have to
  // lead to the same one.
  IUnknown* viaCreate = nullptr;
  IUnknown* viaInfo = nullptr;
  create->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaCreate));
  info->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaInfo));
  EXPECT_EQ(viaCreate, viaInfo) << "one identity for both interfaces";
  // Starts as a non-null value so that the check after the failed query proves the pointer was
  // cleared.
  void* other = &other;
  EXPECT_EQ(info->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  viaCreate->Release();
  viaInfo->Release();
  info->Release();
  create->Release();
}

TEST_F(ErrorInfoTest, UnsetFieldsAreEmpty) {
  IErrorInfo* info = MakeErrorInfo(nullptr, nullptr);
  BSTR text = nullptr;
  // Filled beforehand, so that GUID_NULL below must have been written by the call.
  GUID guid = kSomeInterface;
  EXPECT_EQ(info->GetDescription(&text), S_OK);
  EXPECT_EQ(SysStringLen(text), 0u);
  SysFreeString(text);
  EXPECT_EQ(info->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, GUID_NULL);
  info->Release();
}

TEST_F(ErrorInfoTest, GetHandsOverAndClears) {
  IErrorInfo* info = MakeErrorInfo(u"source", u"first");
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  info->Release();

  IErrorInfo* taken = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
  // The object is still alive although the test released its own reference: the one held by the
  // slot has passed to the taker.
  ASSERT_EQ(taken, info);
  BSTR text = nullptr;
  taken->GetDescription(&text);
  EXPECT_EQ(Take(text), u"first");
  taken->Release();

  // Only a non-null start value here; the object it points to is not used any more.
  IErrorInfo* again = info;
  EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);
  EXPECT_EQ(again, nullptr);
}

TEST_F(ErrorInfoTest, SetNullClearsAndSetReplaces) {
  IErrorInfo* first = MakeErrorInfo(u"a", u"first");
  IErrorInfo* second = MakeErrorInfo(u"b", u"second");
  SetErrorInfo(0, first);
  SetErrorInfo(0, second);
  first->Release();
  second->Release();
  IErrorInfo* taken = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
  EXPECT_EQ(taken, second);
  taken->Release();

  IErrorInfo* third = MakeErrorInfo(u"c", u"third");
  SetErrorInfo(0, third);
  third->Release();
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);
}

TEST_F(ErrorInfoTest, EachThreadHasItsOwn) {
  IErrorInfo* mine = MakeErrorInfo(u"main", u"main thread");
  SetErrorInfo(0, mine);
  mine->Release();

  HRESULT otherSees = S_OK;
  std::thread other([&] {
    IErrorInfo* seen = nullptr;
    // The main thread filled its slot before this thread started, so S_FALSE shows that the slot
    // is not shared.
    otherSees = GetErrorInfo(0, &seen);
    // Left set on purpose: the thread's end must release it.
    IErrorInfo* own = MakeErrorInfo(u"other", u"other thread");
    SetErrorInfo(0, own);
    own->Release();
  });
  // The join also makes the result written by the other thread readable here.
  other.join();
  EXPECT_EQ(otherSees, S_FALSE);

  IErrorInfo* taken = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
  // What the other thread set and left behind must not have displaced this object.
  EXPECT_EQ(taken, mine);
  taken->Release();
}

TEST_F(ErrorInfoTest, NullOutPointersAreRejected) {
  EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
  EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
}

} // namespace
