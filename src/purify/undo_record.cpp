/*
 * Carries out an undo's put-backs while logging each change ahead in the safety backup's record,
 * so that a killed undo can be taken up again. The put-backs and the before_ methods share one
 * write-ahead log that belongs to the record. An error from a before_ method means the change was
 * not logged, so the write it announces must not follow.
 */
#include "purify/undo_record.hpp"

#include "clients/backups.hpp"
#include "clients/configurator.hpp"
#include "purify/cc_switch_undo.hpp"
#include "purify/file_undo.hpp"
#include "purify/whole_database_record.hpp"
#include "purify/write_ahead.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

class UndoRecord final : public clients::RestoreRecord {
public:
    UndoRecord(const clients::BackupManifest& safety, const clients::WriteStepObserver& observer)
        : record_(safety, observer), ahead_(record_.ahead()) {}

    base::Result<clients::OwnPutBackResult> put_back(const clients::BackupManifest& backup,
                                                     const clients::BackupFile& file,
                                                     const fs::path& copy) override {
        // CC Switch's files share done_, so each call can see what the earlier ones did; other
        // files go by their own record alone.
        if (is_cc_switch_file(file.target)) return put_back_cc_switch_file(backup, file, copy, done_, ahead_);
        return put_back_recorded_file(backup, file, copy, ahead_);
    }

    base::Status before_whole_write(const fs::path& target, const std::optional<std::string>& before,
                                    const std::optional<std::string>& after) override {
        return write_ahead_file(ahead_, target, before, after);
    }

    // Counterpart of before_whole_write: the change was logged ahead, and this tells the log that
    // it did not happen.
    base::Status write_not_made(const fs::path& target) override {
        return write_ahead_file_not_written(ahead_, target);
    }

    base::Status before_unread_write(const fs::path& target) override {
        return write_ahead_unread_removal(ahead_, target);
    }

    base::Status before_whole_database(const fs::path& target, const fs::path& copy) override {
        // Rows and whole content are both read from the copy before either is logged, so a copy
        // that cannot be read adds nothing to the record.
        base::Result<std::vector<RowChange>> rows = rows_of_whole_database(copy);
        if (!rows) return rows.error();
        // What it holds as a whole too: the undo of this undo removes it only while it holds nothing else.
        base::Result<nlohmann::json> whole = whole_database_entry(copy);
        if (!whole) return whole.error();
        if (base::Status noted = record_.note(clients::path_text(target), "whole", (*whole)["whole"]); !noted)
            return noted;
        return write_ahead_rows(ahead_, target, *rows);
    }

    std::vector<std::string> changed_by_earlier_run() const override {
        // Works on a copy, because completing the record here must not alter the one still being
        // written.
        clients::BackupManifest logged = record_.manifest();
        (void)complete_operation_record(logged);
        return changed_record_targets(logged);
    }

    // Keeps done_ in step when a file's write did not happen, since later CC Switch put-backs go
    // by it.
    void not_written(const std::string& target, bool put_back_earlier) override {
        note_cc_switch_file_not_written(target, put_back_earlier, done_);
    }

    base::Result<clients::BackupManifest> complete() override {
        // A reference, not a copy: the completion and the pending mark land in the record itself,
        // where manifest() and settle() see them.
        clients::BackupManifest& manifest = record_.manifest();
        (void)complete_operation_record(manifest);
        // Not offered yet: what it records is still to be put back.
        manifest.record_pending = true;
        if (base::Status saved = clients::save_backup_manifest(manifest); !saved) return saved.error();
        return manifest;
    }

    base::Result<bool> settle() override { return settle_operation_record(record_.manifest()); }

    // Reads the record as it stands, without completing it first as changed_by_earlier_run does.
    std::vector<std::string> changed_targets() const override {
        return changed_record_targets(record_.manifest());
    }

    const clients::BackupManifest& manifest() const override { return record_.manifest(); }

private:
    // Must stay declared before ahead_: members are built in declaration order, and ahead_ is
    // taken from this record.
    OperationRecord record_;
    WriteAhead ahead_;
    // What the put-backs did in CC Switch's files: a pointer goes back only with its provider.
    CcSwitchPutBacks done_;
};

}  // namespace

std::unique_ptr<clients::RestoreRecord> start_undo_record(const clients::BackupManifest& safety,
                                                          const clients::WriteStepObserver& observer) {
    return std::make_unique<UndoRecord>(safety, observer);
}

}  // namespace varnel::purify
