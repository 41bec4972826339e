/* The SD card of the host build: the card of tavi/port/sdcard.h with two FAT-like volumes kept as host
 * directories, and the switches tests fail it with. */
#pragma once

#include "tavi/port/sdcard.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The card lives in a state directory:
 *
 *   <state>/card.conf   the card description: sector count, identification, partition layout, and per
 *                       volume the file-system type, label and status (see sdcard_init_card)
 *   <state>/backup      the backup volume (volume 0, first partition)
 *   <state>/external    the external volume (volume 1, second partition)
 *
 * Beyond the naming rules of every card, a symbolic link, wherever it sits in a path, is refused with
 * SdCardResultDenied, and a name holds at most 255 bytes in UTF-8 (the host's limit). Calls on one card
 * are serialised by one mutex.
 */

/* A card kept in state_dir (created when missing; its parent must exist). Nothing is read until
 * sdcard_init_card. */
SdCard* sdcard_alloc(const char* state_dir);
/* Closes every volume. Handles still open become invalid and must not be used. */
void sdcard_free(SdCard* card);

/* The card sdcard_get_default gives. Unless one has been set (by a test, or the host start-up), the
 * first sdcard_get_default allocates the card in "sdcard" inside the host's state directory. */
void sdcard_set_default(SdCard* card);

/*
 * sdcard_init_card reads the description, or writes the default card (8 GB, 256 MiB backup volume, both
 * volumes exFAT, the external one labelled) when the state directory holds none, and creates the volume
 * directories. Its non-zero codes: the description's "init_error" when it is set (a card that does not
 * answer), SDCARD_INIT_ERROR_STATE_DIR when the state directory cannot be used,
 * SDCARD_INIT_ERROR_DESCRIPTION when the description is unreadable or inconsistent (the reason goes to
 * standard error; the file is left as it is).
 *
 * The description is "key = value" lines ('#' starts a comment); a value between double quotes keeps
 * its blanks and '#'s, with '\' before a '"' or '\' in it. Keys left out keep their default:
 *   sectors, manufacturer_id, oem_id, product_name, product_revision ("1.0"), serial_number,
 *   manufacturing_date ("2024-03"), init_error,
 *   backup.sectors, backup.fs (none|fat12|fat16|fat32|exfat), backup.label, backup.status (ok|damaged),
 *   external.sectors, external.fs, external.label, external.status.
 * The backup partition starts at sector 0 and the external one follows it; both must fit the card.
 * A damaged volume fails to mount with SdCardResultInternal until it is formatted.
 */
#define SDCARD_INIT_ERROR_STATE_DIR (-1)
#define SDCARD_INIT_ERROR_DESCRIPTION (-2)

/* ---- Test switches ---- */

/* The n-th file write from now (1: the next one) fails whole with SdCardResultInternal; 0 cancels. */
void sdcard_fail_write_number(SdCard* card, uint32_t n);
/* After `bytes` more bytes have been written, writes fail with SdCardResultInternal: the write that
 * crosses the limit stores only the bytes up to it. SDCARD_NO_WRITE_LIMIT cancels. */
void sdcard_fail_writes_after(SdCard* card, uint64_t bytes);
#define SDCARD_NO_WRITE_LIMIT UINT64_MAX

#ifdef __cplusplus
}
#endif
