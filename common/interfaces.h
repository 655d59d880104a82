// The platform's radio-management interfaces and the system's two internal interfaces,
// declared from their interface ids and method orders (no platform header exists for them here).
#pragma once
#include <windows.h>
#include <ocidl.h>
#include <oleauto.h>

#include "common/radio_types.h"

struct IRadioInstance;

// A fixed snapshot of the manager's radio instances.
struct IRadioInstanceCollection : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, IRadioInstance** instance) = 0;
};

// One radio.
struct IRadioInstance : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetRadioManagerSignature(GUID* signature) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInstanceSignature(BSTR* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFriendlyName(LCID locale, BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRadioState(DEVICE_RADIO_STATE* state) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetRadioState(DEVICE_RADIO_STATE state, UINT32 timeout_sec) = 0;
  virtual BOOL STDMETHODCALLTYPE IsMultiComm() = 0;
  virtual BOOL STDMETHODCALLTYPE IsAssociatingDevice() = 0;
};

// The radio manager that the platform's radio manager service talks to.
struct IMediaRadioManager : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetRadioInstances(IRadioInstanceCollection** collection) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnSystemRadioStateChange(SYSTEM_RADIO_STATE state,
                                                             UINT32 timeout_sec) = 0;
};

// The service's sink for the manager's events.
struct IMediaRadioManagerNotifySink : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance* instance) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR instance_id) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR instance_id,
                                                          DEVICE_RADIO_STATE state) = 0;
};

// Instances report their stored state changes to the manager through this.
struct ISampleRadioManagerInternal : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR instance_id,
                                                          DEVICE_RADIO_STATE state) = 0;
};

// The manager passes the system-wide radio switch to each instance through this.
struct ISampleRadioInstanceInternal : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnSysRadioChange(SYSTEM_RADIO_STATE state) = 0;
};

// One interface id a line, as the interfaces list them.
// clang-format off
__CRT_UUID_DECL(IRadioInstanceCollection, 0xE5791FAE, 0x5665, 0x4E0C, 0x95, 0xBE, 0x5F, 0xDE, 0x31, 0x64, 0x41, 0x85)
__CRT_UUID_DECL(IRadioInstance, 0x70AA1C9E, 0xF2B4, 0x4C61, 0x86, 0xD3, 0x6B, 0x9F, 0xB7, 0x5F, 0xD1, 0xA2)
__CRT_UUID_DECL(IMediaRadioManager, 0x6CFDCAB5, 0xFC47, 0x42A5, 0x92, 0x41, 0x07, 0x4B, 0x58, 0x83, 0x0E, 0x73)
__CRT_UUID_DECL(IMediaRadioManagerNotifySink, 0x89D81F5F, 0xC147, 0x49ED, 0xA1, 0x1C, 0x77, 0xB2, 0x0C, 0x31, 0xE7, 0xC9)
__CRT_UUID_DECL(ISampleRadioManagerInternal, 0x98595167, 0x4F34, 0x4247, 0xA6, 0x69, 0xCA, 0x41, 0xAB, 0xBC, 0x47, 0x9A)
__CRT_UUID_DECL(ISampleRadioInstanceInternal, 0x931D7B9C, 0x11FB, 0x45B6, 0x97, 0xDA, 0x47, 0x89, 0x4D, 0x59, 0x7F, 0x39)
// clang-format on

// The manager's class id (the product's QEL_CLASS_ID), also every instance's radio manager
// signature.
extern "C" const CLSID CLSID_SampleRadioManager;
// The device interface class of the NFC driver (the product's QEL_DEVICE_INTERFACE).
extern "C" const GUID GUID_DEVINTERFACE_QEL_PROXIMITY;
