// Device discovery: the process-wide interface path of the first present proximity device.
//
// The path is shared by every radio instance. Each instance whose discovery succeeded holds
// it once and gives that hold back at its teardown; the path is freed when the last hold is
// gone, so one radio going away never cuts the others off from the driver. A later successful
// discovery replaces the text for everyone. One lock orders discovery, release and the
// requests' reading of the path.
#pragma once
#include <string>

namespace qel {

// Looks up the first present proximity device interface. On success stores its path, adds one
// hold for the caller and returns true; otherwise leaves the held path as it was.
bool FindProximityDevice() noexcept;

// Gives back one hold taken by a successful FindProximityDevice; the last one frees the path.
// Without any hold it does nothing.
void ReleaseDevicePath() noexcept;

// Copies the held path followed by suffix into out, under the path's lock. False when no path
// is held or memory runs out.
bool copy_device_path(const wchar_t* suffix, std::wstring& out) noexcept;

// For tests: the number of holds, and the held path's length in UTF-16 units with its terminator
// (0 when none is held).
long device_path_holds() noexcept;
size_t device_path_units() noexcept;

}  // namespace qel
