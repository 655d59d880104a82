/*
 * qeltestnfc.sys: a WDM test driver standing in for the NFC radio's driver.
 *
 * A root-enumerated PnP device registers a proximity device interface. The
 * endpoints below it are named device objects in object directories, because
 * Wine never hands a name below a device object to its driver: the interface's
 * symbolic link is re-pointed at the directory \Device\QelTestNfc so that
 * "<interface path><endpoint>" resolves to one of them (the product's endpoint,
 * \Subs\Windows.Simple in the sample: a directory for each name but the last,
 * the last a device object). Opens that do
 * arrive with a FileName on the PnP device itself (as on Windows) are sorted by
 * that name. The protocol of the Control endpoint is in qeltestnfc_ctl.h.
 *
 * All mutable state sits behind one spin lock; IRPs are completed outside it.
 */
#include <ntddk.h>

#include "../qeltestnfc_ctl.h"

#define QTN_POOL_TAG 0x4E746551u /* "QetN" in pool dumps */

/* Role of each device object, kept in its extension. */
typedef enum QTN_KIND {
    /* Starts at 1, so an extension that is only zeroed matches none of these kinds. */
    QTN_KIND_FDO = 1,
    QTN_KIND_SIMPLE,
    QTN_KIND_CONTROL
} QTN_KIND;

/* Extension of all three device objects. The endpoint devices set only kind and leave the rest
   zero, so a dispatch routine must check kind before it uses lower. */
typedef struct QTN_EXTENSION {
    QTN_KIND kind;
    PDEVICE_OBJECT lower;          /* FDO only: next device down the stack */
    PDEVICE_OBJECT pdo;            /* FDO only */
    UNICODE_STRING interface_link; /* FDO only: from IoRegisterDeviceInterface */
    /* Set once start has enabled the interface, so that removal disables only what was enabled. */
    BOOLEAN interface_enabled;
} QTN_EXTENSION, *PQTN_EXTENSION;

/*
 * A request on Windows.Simple answered with STATUS_PENDING. It is on g_pending
 * exactly while irp is set. One reference belongs to the IRP's completer, one
 * to the work item of a timed request; the last one frees the record. A request
 * that is not cancellable has no cancel routine; one that survives close is
 * left pending by its handle's close (and cleanup).
 */
typedef struct QTN_PENDING {
    LIST_ENTRY link;
    PIRP irp;
    PFILE_OBJECT file;
    ULONG handle_id;
    ULONG request_id;
    ULONG code;
    BOOLEAN held;
    BOOLEAN cancellable;
    BOOLEAN survives_close;
    /* Read by the work item alone; a release, cancel or close brings its own status. */
    NTSTATUS final_status;
    ULONG delay_ms;
    /* Null for a held request. */
    PIO_WORKITEM work;
    volatile LONG refs;
} QTN_PENDING, *PQTN_PENDING;

static KSPIN_LOCK g_lock;
static QELTESTNFC_LOG_ENTRY g_log[QELTESTNFC_LOG_CAPACITY];
static ULONG g_next_seq = 1;
static ULONG g_first_kept_seq = 1; /* lowest seq the last clear left alive */
static ULONG g_next_handle_id = 1;
static ULONG g_next_request_id = 1;
static ULONG g_mode = QELTESTNFC_MODE_IMMEDIATE_SUCCESS;
static NTSTATUS g_error_status = QELTESTNFC_DEFAULT_ERROR_STATUS;
static ULONG g_delay_ms = QELTESTNFC_DEFAULT_DELAY_MS;
static QELTESTNFC_RULES g_rules; /* all 0: every open succeeds, any input is answered by the mode */
static FAST_MUTEX g_rules_mutex;  /* orders rule changes and g_started; PASSIVE_LEVEL only */
static PQTN_EXTENSION g_started;  /* the FDO while its interface is enabled */
static LIST_ENTRY g_pending;
static ULONG g_held_count;
static ULONG g_timed_count;
static ULONG g_open_simple;
static ULONG g_open_control;

/* \Device\QelTestNfc and the directories of the endpoint's names; a CMake
 * check keeps the endpoint within them. */
#define QTN_MAX_DIRS 8
static HANDLE g_dirs[QTN_MAX_DIRS];
static HANDLE g_dir_no_simple;
static BOOLEAN g_control_link;
static PDEVICE_OBJECT g_simple;
static PDEVICE_OBJECT g_control;

static const GUID k_interface_class = QELTESTNFC_INTERFACE_GUID_INIT;

#define QTN_DIR_ROOT     L"\\Device\\QelTestNfc"
#define QTN_NAME_SIMPLE  QTN_DIR_ROOT QELTESTNFC_SIMPLE_SUFFIX_W
/* Where the interface's link leads while the endpoint is to be missing: Control alone. */
#define QTN_DIR_NO_SIMPLE  L"\\Device\\QelTestNfcNoSimple"
#define QTN_LINK_CONTROL   L"\\Device\\QelTestNfcNoSimple\\Control"
#define QTN_NAME_CONTROL L"\\Device\\QelTestNfc\\Control"

DRIVER_INITIALIZE DriverEntry;
static void point_interface_link(PQTN_EXTENSION ext, BOOLEAN no_simple);

/* ---- log ---------------------------------------------------------------- */

/* Caller holds g_lock. Returns the fresh entry, zeroed but for seq/event/endpoint/handle. */
static QELTESTNFC_LOG_ENTRY *log_append_locked(ULONG event, ULONG endpoint, ULONG handle_id)
{
    /* With capacity C, entry 1 goes into slot 0 and entry C + 1 into slot 0 again, over the oldest
       one. */
    ULONG seq = g_next_seq++;
    QELTESTNFC_LOG_ENTRY *e = &g_log[(seq - 1) % QELTESTNFC_LOG_CAPACITY];
    /* The slot may hold an older entry, whose name, input or status would otherwise show through
       in events that do not set them. */
    RtlZeroMemory(e, sizeof(*e));
    e->seq = seq;
    e->event = event;
    e->endpoint = endpoint;
    e->handle_id = handle_id;
    return e;
}

/* Caller holds g_lock. */
static ULONG log_oldest_seq_locked(void)
{
    /* Two limits apply and the higher wins: the last clear and what the ring has overwritten. With
       capacity C, next number C + 5 and no clear, entries 5 to C + 4 are left, so the oldest is 5. */
    ULONG oldest = g_first_kept_seq;
    /* The first test keeps the unsigned subtraction from wrapping while the ring has not yet been
       filled. */
    if (g_next_seq > QELTESTNFC_LOG_CAPACITY && g_next_seq - QELTESTNFC_LOG_CAPACITY > oldest)
        oldest = g_next_seq - QELTESTNFC_LOG_CAPACITY;
    return oldest;
}

/* The endpoint is fixed because only requests on Windows.Simple are pended. Takes g_lock itself,
   so it must not be called with the lock held. */
static void log_complete(ULONG handle_id, ULONG request_id, ULONG code, NTSTATUS status)
{
    KIRQL irql;
    QELTESTNFC_LOG_ENTRY *e;
    KeAcquireSpinLock(&g_lock, &irql);
    e = log_append_locked(QELTESTNFC_EVENT_COMPLETE, QELTESTNFC_ENDPOINT_SIMPLE, handle_id);
    e->request_id = request_id;
    e->code = code;
    e->status = status;
    KeReleaseSpinLock(&g_lock, irql);
}

/* ---- pending requests ------------------------------------------------- */

static NTSTATUS complete_irp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    /* For buffered I/O this is the number of bytes copied back to the caller's output buffer. */
    irp->IoStatus.Information = information;
    /* The IRP may be freed by this call and must not be touched afterwards, so status is returned
       from the parameter. */
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* The interlocked count lets the completer and the work item let go in either order without
   g_lock. The caller must not use p afterwards. */
static void pending_release(PQTN_PENDING p)
{
    if (InterlockedDecrement(&p->refs) == 0)
        ExFreePoolWithTag(p, QTN_POOL_TAG);
}

/* Caller holds g_lock; takes the request off the list and hands its IRP to the caller. */
static PIRP pending_detach_locked(PQTN_PENDING p)
{
    /* Saved before it is cleared: a null irp is what tells a late work item that the request is
       finished. */
    PIRP irp = p->irp;
    RemoveEntryList(&p->link);
    /* Links the record to itself, so it no longer points into g_pending while a work item still
       refers to it. */
    InitializeListHead(&p->link);
    p->irp = NULL;
    /* held does not change after queueing, so this lowers the same counter that pending_queue
       raised. */
    if (p->held)
        --g_held_count;
    else
        --g_timed_count;
    return irp;
}

/*
 * Caller holds g_lock. Detaches the request unless a cancel routine already
 * runs for it (that routine then completes it). Returns the IRP the caller owns.
 */
static PIRP pending_claim_locked(PQTN_PENDING p)
{
    if (!p->irp)
        return NULL;
    if (p->cancellable && IoSetCancelRoutine(p->irp, NULL) == NULL)
        return NULL;
    return pending_detach_locked(p);
}

/* Completes a detached request and drops the completer's reference. */
static void pending_finish(PQTN_PENDING p, PIRP irp, NTSTATUS status)
{
    /* Logged before completion, so a caller whose request has returned finds the COMPLETE entry
       already in the log. */
    log_complete(p->handle_id, p->request_id, p->code, status);
    complete_irp(irp, status, 0);
    pending_release(p);
}

/* The I/O manager calls this with the system cancel lock held, after taking the routine out of the
   IRP. From that moment pending_claim_locked fails for the request, and this routine is the one
   that completes it. */
static VOID NTAPI pending_cancel(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL irql;
    PQTN_PENDING p = (PQTN_PENDING)irp->Tail.Overlay.DriverContext[0];
    PIRP owned = NULL;
    UNREFERENCED_PARAMETER(device);
    /* Released first, so g_lock is not taken inside the cancel lock and the IRP is completed with
       neither held. */
    IoReleaseCancelSpinLock(irp->CancelIrql);

    /* If pending_queue is still setting up the request, this waits until the record is listed and
       counted. */
    KeAcquireSpinLock(&g_lock, &irql);
    /* Whoever found the cancel routine gone left the record on the list for us. */
    if (p->irp == irp)
        owned = pending_detach_locked(p);
    KeReleaseSpinLock(&g_lock, irql);
    if (owned)
        pending_finish(p, owned, STATUS_CANCELLED);
}

/* Runs on a system worker thread for a timed request: waits, tries to claim the request, and
   completes it only if the claim succeeds. Its own reference keeps p valid through the wait, even
   when the request has been ended meanwhile. */
static VOID NTAPI pending_timer_work(PDEVICE_OBJECT device, PVOID context)
{
    PQTN_PENDING p = (PQTN_PENDING)context;
    /* Kept in a local, because p may be freed before the work item is. */
    PIO_WORKITEM work = p->work;
    LARGE_INTEGER interval;
    KIRQL irql;
    PIRP irp;
    UNREFERENCED_PARAMETER(device);

    /* A work item may wait; the dispatch routine that pended must not. */
    interval.QuadPart = -(LONGLONG)p->delay_ms * 10000;
    /* A negative value is a relative time in units of 100 ns: 50 ms become -500000. A cancel or
       close does not shorten the wait; the record simply stays allocated until it is over. */
    KeDelayExecutionThread(KernelMode, FALSE, &interval);

    KeAcquireSpinLock(&g_lock, &irql);
    irp = pending_claim_locked(p);
    KeReleaseSpinLock(&g_lock, irql);
    /* NULL: already completed by close or reset, or its cancel routine does it. */
    if (irp)
        pending_finish(p, irp, p->final_status);
    pending_release(p);
    /* A work item may be freed from its own routine, since it has left the queue by then. */
    IoFreeWorkItem(work);
}

/*
 * Completes with status every pending request that matches (held ones only,
 * and/or those of one file object; for a close, not those that survive it).
 * Returns how many.
 */
static ULONG pending_complete_matching(BOOLEAN held_only, PFILE_OBJECT file, BOOLEAN closing,
                                       NTSTATUS status)
{
    enum { batch = 32 };
    PQTN_PENDING records[batch];
    PIRP irps[batch];
    ULONG total = 0;
    for (;;) {
        ULONG n = 0, i;
        KIRQL irql;
        PLIST_ENTRY link;
        KeAcquireSpinLock(&g_lock, &irql);
        for (link = g_pending.Flink; link != &g_pending && n < batch;) {
            PQTN_PENDING p = CONTAINING_RECORD(link, QTN_PENDING, link);
            PIRP irp;
            link = link->Flink;
            if ((held_only && !p->held) || (file && p->file != file) ||
                (closing && p->survives_close))
                continue;
            irp = pending_claim_locked(p);
            if (irp) {
                records[n] = p;
                irps[n] = irp;
                ++n;
            }
        }
        KeReleaseSpinLock(&g_lock, irql);
        /* IRPs are completed outside the lock: completion may call back into us. */
        for (i = 0; i < n; ++i)
            pending_finish(records[i], irps[i], status);
        total += n;
        if (n < batch)
            return total;
    }
}

/* Pends irp as held or timed; returns what the dispatch routine must return. */
static NTSTATUS pending_queue(PIRP irp, PFILE_OBJECT file, ULONG handle_id, ULONG request_id,
                              ULONG code, ULONG mode, NTSTATUS final_status, ULONG delay_ms)
{
    BOOLEAN held = mode == QELTESTNFC_MODE_HOLD || mode == QELTESTNFC_MODE_HOLD_IGNORE_CANCEL ||
                   mode == QELTESTNFC_MODE_HOLD_STUCK;
    KIRQL irql;
    PIRP cancelled = NULL;
    PIO_WORKITEM work = NULL;
    PQTN_PENDING p = (PQTN_PENDING)ExAllocatePoolWithTag(NonPagedPool, sizeof(*p), QTN_POOL_TAG);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(p, sizeof(*p));
    p->irp = irp;
    p->file = file;
    p->handle_id = handle_id;
    p->request_id = request_id;
    p->code = code;
    p->held = held;
    p->cancellable = mode != QELTESTNFC_MODE_HOLD_IGNORE_CANCEL && mode != QELTESTNFC_MODE_HOLD_STUCK;
    p->survives_close = mode == QELTESTNFC_MODE_HOLD_STUCK;
    p->final_status = final_status;
    p->delay_ms = delay_ms;
    p->refs = 1;
    if (!held) {
        work = IoAllocateWorkItem(g_simple);
        if (!work) {
            ExFreePoolWithTag(p, QTN_POOL_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        p->work = work;
        p->refs = 2;
    }
    irp->Tail.Overlay.DriverContext[0] = p;
    IoMarkIrpPending(irp);

    KeAcquireSpinLock(&g_lock, &irql);
    InsertTailList(&g_pending, &p->link);
    if (held)
        ++g_held_count;
    else
        ++g_timed_count;
    if (p->cancellable) {
        IoSetCancelRoutine(irp, pending_cancel);
        /* Cancelled before the routine was in place: nobody else would complete it. */
        if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL)
            cancelled = pending_detach_locked(p);
    }
    KeReleaseSpinLock(&g_lock, irql);

    if (cancelled)
        pending_finish(p, cancelled, STATUS_CANCELLED);
    /* From here p may be gone but for the work item's reference. Even a
     * cancelled request's work item runs: it finds nothing to do and lets go. */
    if (work)
        IoQueueWorkItem(work, pending_timer_work, DelayedWorkQueue, p);
    return STATUS_PENDING;
}

/* ---- endpoints -------------------------------------------------------- */

static BOOLEAN name_equals(PCUNICODE_STRING name, PCWSTR literal)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, literal);
    /* TRUE makes the comparison ignore case. */
    return RtlEqualUnicodeString(name, &s, TRUE);
}

/* Which endpoint a create on this device object is for. */
static ULONG endpoint_for_create(PQTN_EXTENSION ext, PCUNICODE_STRING file_name)
{
    /* On an endpoint device a leftover name asks for something below the endpoint and is refused.
       On the PnP device it is the reverse: a name is required, so opening the bare interface path
       fails. */
    BOOLEAN has_name = file_name && file_name->Length != 0;
    switch (ext->kind) {
    case QTN_KIND_SIMPLE:
        return has_name ? QELTESTNFC_ENDPOINT_UNKNOWN : QELTESTNFC_ENDPOINT_SIMPLE;
    case QTN_KIND_CONTROL:
        return has_name ? QELTESTNFC_ENDPOINT_UNKNOWN : QELTESTNFC_ENDPOINT_CONTROL;
    case QTN_KIND_FDO:
    default:
        if (has_name && name_equals(file_name, QELTESTNFC_SIMPLE_SUFFIX_W))
            return QELTESTNFC_ENDPOINT_SIMPLE;
        if (has_name && name_equals(file_name, QELTESTNFC_CONTROL_SUFFIX_W))
            return QELTESTNFC_ENDPOINT_CONTROL;
        return QELTESTNFC_ENDPOINT_UNKNOWN;
    }
}

/* Gives each open attempt, refused ones included, a handle id and a log entry, then counts and
   tags those that succeed. */
static NTSTATUS dispatch_create(PQTN_EXTENSION ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    PCUNICODE_STRING name = file ? &file->FileName : NULL;
    ULONG endpoint = endpoint_for_create(ext, name);
    NTSTATUS status = endpoint == QELTESTNFC_ENDPOINT_UNKNOWN ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
    QELTESTNFC_LOG_ENTRY *e;
    ULONG handle_id;
    KIRQL irql;

    KeAcquireSpinLock(&g_lock, &irql);
    handle_id = g_next_handle_id++;
    e = log_append_locked(QELTESTNFC_EVENT_OPEN, endpoint, handle_id);
    e->status = status;
    if (name && name->Length) {
        ULONG chars = name->Length / sizeof(WCHAR);
        /* Length is in bytes, chars in characters. One place is kept back, so the name in the
           zeroed entry ends in a terminator. */
        if (chars > QELTESTNFC_LOG_NAME_CHARS - 1)
            chars = QELTESTNFC_LOG_NAME_CHARS - 1;
        RtlCopyMemory(e->name, name->Buffer, chars * sizeof(WCHAR));
    }
    /* Refused opens are not counted, since no close follows that would count them down again. */
    if (NT_SUCCESS(status)) {
        if (endpoint == QELTESTNFC_ENDPOINT_SIMPLE)
            ++g_open_simple;
        else
            ++g_open_control;
    }
    KeReleaseSpinLock(&g_lock, irql);

    if (NT_SUCCESS(status) && file) {
        /* The endpoint and handle id travel with the file object to later IRPs. */
        file->FsContext = (PVOID)(ULONG_PTR)handle_id;
        file->FsContext2 = (PVOID)(ULONG_PTR)endpoint;
    }
    return complete_irp(irp, status, 0);
}

/* Reads back what dispatch_create stored in the file object. Without a file object both values are
   0. */
static void file_identity(PFILE_OBJECT file, ULONG *endpoint, ULONG *handle_id)
{
    *endpoint = file ? (ULONG)(ULONG_PTR)file->FsContext2 : 0;
    *handle_id = file ? (ULONG)(ULONG_PTR)file->FsContext : 0;
}

static NTSTATUS dispatch_cleanup(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->FileObject)
        pending_complete_matching(FALSE, stack->FileObject, TRUE, STATUS_CANCELLED);
    return complete_irp(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS dispatch_close(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG endpoint, handle_id;
    KIRQL irql;
    file_identity(stack->FileObject, &endpoint, &handle_id);
    /* Wine sends no IRP_MJ_CLEANUP, so close is the last chance to finish them. */
    if (stack->FileObject)
        pending_complete_matching(FALSE, stack->FileObject, TRUE, STATUS_CANCELLED);

    KeAcquireSpinLock(&g_lock, &irql);
    log_append_locked(QELTESTNFC_EVENT_CLOSE, endpoint, handle_id);
    if (endpoint == QELTESTNFC_ENDPOINT_SIMPLE && g_open_simple)
        --g_open_simple;
    else if (endpoint == QELTESTNFC_ENDPOINT_CONTROL && g_open_control)
        --g_open_control;
    KeReleaseSpinLock(&g_lock, irql);
    return complete_irp(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS simple_ioctl(PIRP irp, PIO_STACK_LOCATION stack, ULONG handle_id)
{
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in_len = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = stack->Parameters.DeviceIoControl.OutputBufferLength;
    /* The product's control code may name any transfer method: with METHOD_NEITHER the
     * input stays in the caller's buffer (the driver host's copy under Wine). */
    const UCHAR *in = (const UCHAR *)(METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER
                                          ? stack->Parameters.DeviceIoControl.Type3InputBuffer
                                          : irp->AssociatedIrp.SystemBuffer);
    QELTESTNFC_LOG_ENTRY *e;
    ULONG mode, delay_ms, request_id, count;
    NTSTATUS error_status, answer;
    BOOLEAN malformed = in_len != sizeof(ULONG) || !in || *(const ULONG UNALIGNED *)in > 3;
    KIRQL irql;

    KeAcquireSpinLock(&g_lock, &irql);
    mode = g_mode;
    error_status = g_error_status;
    delay_ms = g_delay_ms;
    request_id = g_next_request_id++;
    if (code != QELTESTNFC_IOCTL_RADIO_STATE)
        answer = STATUS_INVALID_DEVICE_REQUEST;
    else if (g_rules.check_input && malformed)
        answer = STATUS_INVALID_PARAMETER;
    else if (mode == QELTESTNFC_MODE_IMMEDIATE_SUCCESS)
        answer = STATUS_SUCCESS;
    else if (mode == QELTESTNFC_MODE_IMMEDIATE_ERROR)
        answer = error_status;
    else
        answer = STATUS_PENDING;
    /* Logged before the request can complete, so IOCTL always precedes its COMPLETE. */
    e = log_append_locked(QELTESTNFC_EVENT_IOCTL, QELTESTNFC_ENDPOINT_SIMPLE, handle_id);
    e->request_id = request_id;
    e->code = code;
    e->input_length = in_len;
    e->output_length = out_len;
    e->status = answer;
    e->mode = mode;
    count = in_len < QELTESTNFC_LOG_INPUT_BYTES ? in_len : QELTESTNFC_LOG_INPUT_BYTES;
    if (!in)
        count = 0;
    e->input_count = count;
    if (count)
        RtlCopyMemory(e->input, in, count);
    KeReleaseSpinLock(&g_lock, irql);

    if (answer != STATUS_PENDING)
        return complete_irp(irp, answer, 0);

    {
        NTSTATUS final_status = mode == QELTESTNFC_MODE_PENDED_ERROR ? error_status : STATUS_SUCCESS;
        NTSTATUS st = pending_queue(irp, stack->FileObject, handle_id, request_id, code, mode,
                                    final_status, delay_ms);
        if (st != STATUS_PENDING) {
            log_complete(handle_id, request_id, code, st);
            return complete_irp(irp, st, 0);
        }
        return STATUS_PENDING;
    }
}

/* Puts rules in force: where the interface's link leads first, then the flags. */
static NTSTATUS apply_rules(const QELTESTNFC_RULES *rules)
{
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    ExAcquireFastMutex(&g_rules_mutex);
    if (rules->no_simple != g_rules.no_simple) {
        if (g_started)
            point_interface_link(g_started, rules->no_simple != 0);
        else
            status = STATUS_DEVICE_NOT_READY;
    }
    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&g_lock, &irql);
        g_rules = *rules;
        KeReleaseSpinLock(&g_lock, irql);
    }
    ExReleaseFastMutex(&g_rules_mutex);
    return status;
}

/* Caller holds g_lock, so all values belong to one moment. The client's wait_idle depends on this
   when it tests both counts from one reply. */
static void fill_state_locked(QELTESTNFC_STATE *s)
{
    s->mode = g_mode;
    s->error_status = g_error_status;
    s->delay_ms = g_delay_ms;
    s->held_count = g_held_count;
    s->timed_count = g_timed_count;
    s->open_simple = g_open_simple;
    s->open_control = g_open_control;
    s->next_seq = g_next_seq;
}

/* Copies log entries newer than after_seq into buf; returns bytes written. */
static ULONG get_log(UCHAR *buf, ULONG out_len, ULONG after_seq)
{
    QELTESTNFC_LOG_HEADER *h = (QELTESTNFC_LOG_HEADER *)buf;
    QELTESTNFC_LOG_ENTRY *out = (QELTESTNFC_LOG_ENTRY *)(buf + sizeof(*h));
    /* control_ioctl has checked that out_len covers the header; otherwise this unsigned
       subtraction would wrap. A buffer for the header alone gives room 0 and still reports how
       much is waiting. */
    ULONG room = (out_len - sizeof(*h)) / sizeof(QELTESTNFC_LOG_ENTRY);
    ULONG first, seq, n = 0;
    KIRQL irql;

    KeAcquireSpinLock(&g_lock, &irql);
    /* Starts at the later of the oldest kept entry and the one after after_seq, so numbers that
       were cleared or overwritten are skipped. */
    first = log_oldest_seq_locked();
    if (after_seq + 1 > first)
        first = after_seq + 1;
    /* With entries 3 to 7 to send and room for two, this copies 3 and 4 and leaves seq at 5.
       g_next_seq is 8, so remaining becomes 3, and the client asks again with after_seq 4. */
    for (seq = first; seq < g_next_seq && n < room; ++seq, ++n)
        out[n] = g_log[(seq - 1) % QELTESTNFC_LOG_CAPACITY];
    h->count = n;
    /* seq can lie beyond g_next_seq when the query names a number not yet given out; the test
       keeps the difference from wrapping. */
    h->remaining = seq < g_next_seq ? g_next_seq - seq : 0;
    h->next_seq = g_next_seq;
    {
        ULONG oldest = log_oldest_seq_locked();
        /* Losses since the last clear: with 10 as the first number kept and 15 as the oldest now,
           five entries were overwritten. */
        h->overwritten = oldest - g_first_kept_seq;
    }
    KeReleaseSpinLock(&g_lock, irql);
    return sizeof(*h) + n * sizeof(QELTESTNFC_LOG_ENTRY);
}

static NTSTATUS control_ioctl(PIRP irp, PIO_STACK_LOCATION stack)
{
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in_len = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = stack->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR *buf = (UCHAR *)irp->AssociatedIrp.SystemBuffer;
    KIRQL irql;

    switch (code) {
    case QELTESTNFC_CTL_SET_MODE: {
        QELTESTNFC_MODE m;
        if (in_len < sizeof(m) || !buf)
            return complete_irp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(&m, buf, sizeof(m));
        if (m.mode >= QELTESTNFC_MODE_COUNT || m.delay_ms > QELTESTNFC_MAX_DELAY_MS ||
            (m.error_status != 0 && NT_SUCCESS(m.error_status)))
            return complete_irp(irp, STATUS_INVALID_PARAMETER, 0);
        KeAcquireSpinLock(&g_lock, &irql);
        g_mode = m.mode;
        g_error_status = m.error_status ? m.error_status : QELTESTNFC_DEFAULT_ERROR_STATUS;
        g_delay_ms = m.delay_ms ? m.delay_ms : QELTESTNFC_DEFAULT_DELAY_MS;
        KeReleaseSpinLock(&g_lock, irql);
        return complete_irp(irp, STATUS_SUCCESS, 0);
    }
    case QELTESTNFC_CTL_GET_MODE: {
        QELTESTNFC_MODE m;
        if (out_len < sizeof(m) || !buf)
            return complete_irp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        KeAcquireSpinLock(&g_lock, &irql);
        m.mode = g_mode;
        m.error_status = g_error_status;
        m.delay_ms = g_delay_ms;
        KeReleaseSpinLock(&g_lock, irql);
        RtlCopyMemory(buf, &m, sizeof(m));
        return complete_irp(irp, STATUS_SUCCESS, sizeof(m));
    }
    case QELTESTNFC_CTL_GET_LOG: {
        ULONG after_seq = 0;
        if (out_len < sizeof(QELTESTNFC_LOG_HEADER) || !buf)
            return complete_irp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        if (in_len >= sizeof(QELTESTNFC_LOG_QUERY))
            after_seq = ((const QELTESTNFC_LOG_QUERY *)buf)->after_seq;
        return complete_irp(irp, STATUS_SUCCESS, get_log(buf, out_len, after_seq));
    }
    case QELTESTNFC_CTL_CLEAR_LOG:
        KeAcquireSpinLock(&g_lock, &irql);
        g_first_kept_seq = g_next_seq;
        KeReleaseSpinLock(&g_lock, irql);
        return complete_irp(irp, STATUS_SUCCESS, 0);
    case QELTESTNFC_CTL_RESET: {
        QELTESTNFC_RULES defaults;
        NTSTATUS status;
        /* Release first, so the completions it logs are cleared with the rest. */
        pending_complete_matching(TRUE, NULL, FALSE, STATUS_SUCCESS);
        RtlZeroMemory(&defaults, sizeof(defaults));
        status = apply_rules(&defaults);
        KeAcquireSpinLock(&g_lock, &irql);
        g_mode = QELTESTNFC_MODE_IMMEDIATE_SUCCESS;
        g_error_status = QELTESTNFC_DEFAULT_ERROR_STATUS;
        g_delay_ms = QELTESTNFC_DEFAULT_DELAY_MS;
        g_first_kept_seq = g_next_seq;
        KeReleaseSpinLock(&g_lock, irql);
        return complete_irp(irp, status, 0);
    }
    case QELTESTNFC_CTL_RELEASE_HELD: {
        QELTESTNFC_RELEASE r;
        ULONG released;
        if (in_len < sizeof(r) || !buf)
            return complete_irp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(&r, buf, sizeof(r));
        /* STATUS_PENDING would leave the caller waiting for ever. */
        if (r.status == STATUS_PENDING)
            return complete_irp(irp, STATUS_INVALID_PARAMETER, 0);
        released = pending_complete_matching(TRUE, NULL, FALSE, r.status);
        if (out_len >= sizeof(ULONG)) {
            RtlCopyMemory(buf, &released, sizeof(released));
            return complete_irp(irp, STATUS_SUCCESS, sizeof(released));
        }
        return complete_irp(irp, STATUS_SUCCESS, 0);
    }
    case QELTESTNFC_CTL_GET_HELD_COUNT: {
        ULONG n;
        if (out_len < sizeof(n) || !buf)
            return complete_irp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        KeAcquireSpinLock(&g_lock, &irql);
        n = g_held_count;
        KeReleaseSpinLock(&g_lock, irql);
        RtlCopyMemory(buf, &n, sizeof(n));
        return complete_irp(irp, STATUS_SUCCESS, sizeof(n));
    }
    case QELTESTNFC_CTL_GET_STATE: {
        QELTESTNFC_STATE s;
        if (out_len < sizeof(s) || !buf)
            return complete_irp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        KeAcquireSpinLock(&g_lock, &irql);
        fill_state_locked(&s);
        KeReleaseSpinLock(&g_lock, irql);
        RtlCopyMemory(buf, &s, sizeof(s));
        return complete_irp(irp, STATUS_SUCCESS, sizeof(s));
    }
    case QELTESTNFC_CTL_SET_RULES: {
        QELTESTNFC_RULES r;
        if (in_len < sizeof(r) || !buf)
            return complete_irp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(&r, buf, sizeof(r));
        if (r.no_simple > 1 || r.check_input > 1)
            return complete_irp(irp, STATUS_INVALID_PARAMETER, 0);
        return complete_irp(irp, apply_rules(&r), 0);
    }
    case QELTESTNFC_CTL_GET_RULES: {
        QELTESTNFC_RULES r;
        if (out_len < sizeof(r) || !buf)
            return complete_irp(irp, STATUS_BUFFER_TOO_SMALL, 0);
        KeAcquireSpinLock(&g_lock, &irql);
        r = g_rules;
        KeReleaseSpinLock(&g_lock, irql);
        RtlCopyMemory(buf, &r, sizeof(r));
        return complete_irp(irp, STATUS_SUCCESS, sizeof(r));
    }
    default:
        return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

/* Goes by the identity stored in the file object, not by the device the IRP arrived on, because a
   file opened through the PnP device can be either endpoint. */
static NTSTATUS dispatch_ioctl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG endpoint, handle_id;
    file_identity(stack->FileObject, &endpoint, &handle_id);
    if (endpoint == QELTESTNFC_ENDPOINT_SIMPLE)
        return simple_ioctl(irp, stack, handle_id);
    if (endpoint == QELTESTNFC_ENDPOINT_CONTROL)
        return control_ioctl(irp, stack);
    return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

/* ---- PnP device ------------------------------------------------------- */

static NTSTATUS NTAPI start_completion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(irp);
    /* Wakes fdo_pnp, which waits on this event if the lower driver pended the IRP. */
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    /* Stops completion at this driver, so fdo_pnp owns the IRP again and can complete it after its
       own start work. */
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/*
 * Points the interface's link at our object directory, so names below it reach
 * the endpoints; or, for no_simple, at the directory that holds only a link to
 * Control, so that Windows.Simple is not found.
 */
static void point_interface_link(PQTN_EXTENSION ext, BOOLEAN no_simple)
{
    UNICODE_STRING target;
    RtlInitUnicodeString(&target, no_simple ? QTN_DIR_NO_SIMPLE : QTN_DIR_ROOT);
    IoDeleteSymbolicLink(&ext->interface_link);
    IoCreateSymbolicLink(&ext->interface_link, &target);
}

static NTSTATUS fdo_pnp(PDEVICE_OBJECT device, PQTN_EXTENSION ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;

    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        KEVENT done;
        /* Lower drivers start first; the wait is what PnP start expects and Wine's bus answers at once. */
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, start_completion, &done, TRUE, TRUE, TRUE);
        status = IoCallDriver(ext->lower, irp);
        if (status == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
        if (NT_SUCCESS(status) && ext->interface_link.Buffer) {
            if (NT_SUCCESS(IoSetDeviceInterfaceState(&ext->interface_link, TRUE))) {
                ext->interface_enabled = TRUE;
                ExAcquireFastMutex(&g_rules_mutex);
                point_interface_link(ext, g_rules.no_simple != 0);
                g_started = ext;
                ExReleaseFastMutex(&g_rules_mutex);
            }
        }
        return complete_irp(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_REMOVE_DEVICE: {
        ExAcquireFastMutex(&g_rules_mutex);
        if (g_started == ext)
            g_started = NULL;
        ExReleaseFastMutex(&g_rules_mutex);
        if (ext->interface_enabled) {
            IoSetDeviceInterfaceState(&ext->interface_link, FALSE);
            ext->interface_enabled = FALSE;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(ext->lower, irp);
        IoDetachDevice(ext->lower);
        RtlFreeUnicodeString(&ext->interface_link);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

/* The endpoint devices belong to no PnP stack and have no lower device, so an IRP sent to them is
   completed with the status it came with. */
static NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    PQTN_EXTENSION ext = (PQTN_EXTENSION)device->DeviceExtension;
    if (ext->kind == QTN_KIND_FDO)
        return fdo_pnp(device, ext, irp);
    return complete_irp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

static NTSTATUS NTAPI dispatch_power(PDEVICE_OBJECT device, PIRP irp)
{
    PQTN_EXTENSION ext = (PQTN_EXTENSION)device->DeviceExtension;
    /* Must be called while the current stack location still belongs to this driver, so before the
       skip or the completion. */
    PoStartNextPowerIrp(irp);
    if (ext->kind == QTN_KIND_FDO) {
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->lower, irp);
    }
    return complete_irp(irp, STATUS_SUCCESS, 0);
}

/* These are WMI requests, which this driver does not serve: the PnP device passes them on, and the
   endpoints complete them unchanged. */
static NTSTATUS NTAPI dispatch_system_control(PDEVICE_OBJECT device, PIRP irp)
{
    PQTN_EXTENSION ext = (PQTN_EXTENSION)device->DeviceExtension;
    if (ext->kind == QTN_KIND_FDO) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->lower, irp);
    }
    return complete_irp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

/* Create, cleanup, close and device control for every device object. */
static NTSTATUS NTAPI dispatch_file(PDEVICE_OBJECT device, PIRP irp)
{
    PQTN_EXTENSION ext = (PQTN_EXTENSION)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        return dispatch_create(ext, irp);
    case IRP_MJ_CLEANUP:
        return dispatch_cleanup(irp);
    case IRP_MJ_CLOSE:
        return dispatch_close(irp);
    case IRP_MJ_DEVICE_CONTROL:
        return dispatch_ioctl(irp);
    default:
        return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

/* Called by the PnP manager to put this driver's device on the stack of pdo. The interface is only
   registered here and gets enabled at start. Each failure path undoes what was done so far. */
static NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo;
    PQTN_EXTENSION ext;
    NTSTATUS status = IoCreateDevice(driver, sizeof(QTN_EXTENSION), NULL, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    ext = (PQTN_EXTENSION)fdo->DeviceExtension;
    RtlZeroMemory(ext, sizeof(*ext));
    ext->kind = QTN_KIND_FDO;
    ext->pdo = pdo;
    status = IoRegisterDeviceInterface(pdo, &k_interface_class, NULL, &ext->interface_link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    /* Returns the device that was on top before, to which fdo_pnp forwards. NULL means nothing was
       attached, so there is nothing to detach. */
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!ext->lower) {
        RtlFreeUnicodeString(&ext->interface_link);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_POWER_PAGABLE;
    /* Comes last, when the extension is complete. Opens are refused while the flag is set, and the
       I/O manager does not clear it for devices made in AddDevice. */
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

/* ---- driver ----------------------------------------------------------- */

static NTSTATUS create_directory(PCWSTR path, HANDLE *handle)
{
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    RtlInitUnicodeString(&name, path);
    /* OBJ_OPENIF opens a directory that already exists instead of failing. OBJ_KERNEL_HANDLE makes
       the handle usable from any process context, as it is closed later from another call. */
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_OPENIF, NULL, NULL);
    return ZwCreateDirectoryObject(handle, DIRECTORY_ALL_ACCESS, &attributes);
}

/* Creates a named device, unlike the PnP one, so the object manager finds it by path. *out is set
   only on success, so release_globals sees no device that was not made. */
static NTSTATUS create_endpoint(PDRIVER_OBJECT driver, PCWSTR path, QTN_KIND kind, PDEVICE_OBJECT *out)
{
    UNICODE_STRING name;
    PDEVICE_OBJECT device;
    NTSTATUS status;
    RtlInitUnicodeString(&name, path);
    status = IoCreateDevice(driver, sizeof(QTN_EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    /* The dispatch routines read kind to choose their path, so it is set before the device accepts
       opens. */
    RtlZeroMemory(device->DeviceExtension, sizeof(QTN_EXTENSION));
    ((PQTN_EXTENSION)device->DeviceExtension)->kind = kind;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *out = device;
    return STATUS_SUCCESS;
}

/* \Device\QelTestNfc (at the endpoint's leading backslash), then a directory
 * for each name of the endpoint but the last: "\Subs\Windows.Simple" gives
 * \Device\QelTestNfc\Subs. */
static NTSTATUS create_directories(void)
{
    static const WCHAR full[] = QTN_NAME_SIMPLE;
    WCHAR path[sizeof(full) / sizeof(WCHAR)];
    const ULONG root = sizeof(QTN_DIR_ROOT) / sizeof(WCHAR) - 1;
    ULONG i, dirs = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (i = root; NT_SUCCESS(status) && i < sizeof(full) / sizeof(WCHAR); ++i) {
        if (full[i] == L'\\') {
            if (dirs == QTN_MAX_DIRS)
                return STATUS_NAME_TOO_LONG;
            RtlCopyMemory(path, full, i * sizeof(WCHAR));
            path[i] = L'\0';
            status = create_directory(path, &g_dirs[dirs++]);
        }
    }
    return status;
}

static void release_globals(void)
{
    ULONG i;
    if (g_control_link) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, QTN_LINK_CONTROL);
        IoDeleteSymbolicLink(&link);
        g_control_link = FALSE;
    }
    if (g_dir_no_simple) {
        ZwClose(g_dir_no_simple);
        g_dir_no_simple = NULL;
    }
    if (g_control) {
        IoDeleteDevice(g_control);
        g_control = NULL;
    }
    if (g_simple) {
        IoDeleteDevice(g_simple);
        g_simple = NULL;
    }
    for (i = QTN_MAX_DIRS; i-- > 0;) {
        if (g_dirs[i]) {
            ZwClose(g_dirs[i]);
            g_dirs[i] = NULL;
        }
    }
}

static VOID NTAPI driver_unload(PDRIVER_OBJECT driver)
{
    UNREFERENCED_PARAMETER(driver);
    pending_complete_matching(FALSE, NULL, FALSE, STATUS_CANCELLED);
    release_globals();
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path)
{
    NTSTATUS status;
    UNREFERENCED_PARAMETER(registry_path);

    KeInitializeSpinLock(&g_lock);
    ExInitializeFastMutex(&g_rules_mutex);
    InitializeListHead(&g_pending);

    /* The directory handles stay open: they keep the directories, and so the names, alive. */
    status = create_directories();
    if (NT_SUCCESS(status))
        status = create_endpoint(driver, QTN_NAME_SIMPLE, QTN_KIND_SIMPLE, &g_simple);
    if (NT_SUCCESS(status))
        status = create_endpoint(driver, QTN_NAME_CONTROL, QTN_KIND_CONTROL, &g_control);
    if (NT_SUCCESS(status))
        status = create_directory(QTN_DIR_NO_SIMPLE, &g_dir_no_simple);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING link, target;
        RtlInitUnicodeString(&link, QTN_LINK_CONTROL);
        RtlInitUnicodeString(&target, QTN_NAME_CONTROL);
        status = IoCreateSymbolicLink(&link, &target);
        g_control_link = NT_SUCCESS(status);
    }
    if (!NT_SUCCESS(status)) {
        release_globals();
        return status;
    }

    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_file;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_file;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_file;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_file;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = dispatch_system_control;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = driver_unload;
    return STATUS_SUCCESS;
}
