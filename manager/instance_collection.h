// A fixed snapshot of the manager's instances, counted and indexed by the radio manager service.
#pragma once
#include <windows.h>

#include "common/com_object.h"
#include "common/com_ptr.h"
#include "common/interfaces.h"

namespace qel {

class CNfcProximityRadioInstanceCollection final
    : public com_object<CNfcProximityRadioInstanceCollection, IRadioInstanceCollection> {
 public:
  CNfcProximityRadioInstanceCollection() noexcept = default;
  CNfcProximityRadioInstanceCollection(const CNfcProximityRadioInstanceCollection&) = delete;
  CNfcProximityRadioInstanceCollection& operator=(const CNfcProximityRadioInstanceCollection&) =
      delete;

  HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) noexcept override;
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, IRadioInstance** instance) noexcept override;

 private:
  friend HRESULT CreateRadioInstanceCollection(UINT32, IRadioInstance* const*,
                                               IRadioInstanceCollection**) noexcept;
  friend class com_object<CNfcProximityRadioInstanceCollection, IRadioInstanceCollection>;
  ~CNfcProximityRadioInstanceCollection() override;

  // Filled once at creation and never changed again, so readers need no lock.
  com_ptr<IRadioInstance>* m_items = nullptr;
  UINT32 m_count = 0;
};

// Makes a collection holding a reference of its own to each of the count borrowed pointers.
HRESULT CreateRadioInstanceCollection(UINT32 count, IRadioInstance* const* instances,
                                      IRadioInstanceCollection** out) noexcept;

}  // namespace qel
