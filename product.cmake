# The product: the values a vendor gives the radio manager to make it theirs. These are the
# sample's. Another file of the same form, given at configure time with
# -DQEL_PRODUCT_FILE=<path>, makes another product of the same sources; scripts/new-product.sh
# writes one with fresh GUIDs. The README's "Making it yours" says who chooses each value.

# The radio manager's COM class id, which the platform's radio manager service is told to load.
set(QEL_CLASS_ID "{BA0CCA99-A7A1-415C-9E5B-25C0A99DDBC3}")
# The description written with the class's registration (the class key's default value).
set(QEL_CLASS_NAME "QelNfcRM NFC radio manager")
# The DLL's file name without .dll: the .def file's LIBRARY, the output, the PDB, the package.
set(QEL_DLL_NAME "QelNfcRM")
# The radio store, below HKEY_LOCAL_MACHINE: one subkey per radio.
set(QEL_STORE_KEY "SYSTEM\\CurrentControlSet\\Control\\RadioManagement\\Misc\\NfcRadioManager")
# The device interface class that the NFC driver registers its device under.
set(QEL_DEVICE_INTERFACE "{FB3842CD-9E2A-4F83-8FCC-4B0761139AE9}")
# The driver's endpoint below the device's interface path, with its leading backslash.
set(QEL_DRIVER_ENDPOINT "\\Subs\\Windows.Simple")
# The I/O control code that carries the radio state to the driver.
set(QEL_DRIVER_CONTROL_CODE "0x00510404")
# The event-tracing provider that the trace lines go to.
set(QEL_TRACE_PROVIDER "{809B1261-C34A-4613-A0A3-150578567E0F}")
# The company named in the version resources.
set(QEL_COMPANY "QelNfcRM")
# The product named in the version resources.
set(QEL_PRODUCT_NAME "QelNfcRM")
