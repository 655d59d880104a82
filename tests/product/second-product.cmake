# A second product, made of the same sources as the sample, with every value its own: another
# class id and provider, another DLL name, a store elsewhere in the hive (with spaces in its
# names), another interface class, a deeper endpoint and another control code, names with a
# quote in them. scripts/test.sh builds it with g++ and runs every test on it.
set(QEL_CLASS_ID "{10089D26-DB7E-42F4-9040-7E2F64071939}")
set(QEL_CLASS_NAME "Second Vendor's NFC radio manager")
set(QEL_DLL_NAME "SecondNfcRadio")
set(QEL_STORE_KEY "SOFTWARE\\Second Vendor\\NFC Radios")
set(QEL_DEVICE_INTERFACE "{ca3978bd-52fd-47c8-94db-f47e8a54afa3}")
set(QEL_DRIVER_ENDPOINT "\\Vendor\\Nfc\\RadioSwitch")
# FILE_DEVICE_UNKNOWN, function 0x801, buffered, write access.
set(QEL_DRIVER_CONTROL_CODE "0x0022a004")
set(QEL_TRACE_PROVIDER "{8817C857-BC98-40B3-94CE-C47449AC98E7}")
set(QEL_COMPANY "Second Vendor Ltd.")
set(QEL_PRODUCT_NAME "Second NFC Radio")
