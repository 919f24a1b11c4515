import { useCallback, useEffect, useMemo, useState } from 'react';
import { claudeCodeId, configurationTarget } from '../../api/clients';
import { failureText } from '../../api/failures';
import { cleanupDuplicateUserInstall, listConfigBackups, restoreConfigBackup, restoreOfficialLogin } from '../../api/wrappers';
import type { BackupRestore, BackupSummary, OfficialLoginRestore } from '../../api/types';
import { appStore, useAppStore, type ToastKind } from '../../store/appStore';
import { formatDateTime, joinSentences, useI18n, withFullStop, type Translator } from '../../i18n';
import { usePageToast } from '../../hooks/usePageToast';

/** Newest first by creation time as text, ties by id, the greater first. */
export function sortBackups(backups: BackupSummary[], filter: string): BackupSummary[] {
  const shown = filter === 'all' ? [...backups] : backups.filter((backup) => backup.clientId === filter);
  const descending = (a: string, b: string) => (a < b ? 1 : a > b ? -1 : 0);
  return shown.sort((a, b) => descending(a.createdAt ?? '', b.createdAt ?? '') || descending(a.id, b.id));
}

/**
 * The toast of an official sign-in restore, worded from what the command reports per client:
 * restored from the client's own backup, relay settings removed, nothing to remove, or failed.
 * Both changes back the files up first; a client left as it was has no backup to speak of. A
 * failed client is collected as a warning instead of failing the command, so it is not a success.
 * A client left as it was because it is set to another provider still uses that provider, and
 * the toast says so rather than let "nothing needed doing" read as signed in officially.
 */
export function officialRestoreToast(
  reply: OfficialLoginRestore,
  t: Translator,
  clientName: (clientId: string) => string = (clientId) => clientId,
  localize: (text: string) => string = (text) => text,
  setElsewhere: (clientId: string) => boolean = () => false,
): { kind: ToastKind; message: string } {
  const names = (ids: string[]) => ids.map(clientName).join(t('listSeparator'));
  const lines: string[] = [];
  if (reply.restored.length > 0) lines.push(t('officialLoginRestoredFrom', { names: names(reply.restored) }));
  if (reply.cleaned.length > 0) lines.push(t('officialLoginRelayRemoved', { names: names(reply.cleaned) }));
  if (reply.restored.length > 0 || reply.cleaned.length > 0) lines.push(t('officialLoginSafetyBackup'));
  const keptElsewhere = reply.kept.filter(setElsewhere);
  const keptClean = reply.kept.filter((clientId) => !setElsewhere(clientId));
  if (keptClean.length > 0) lines.push(t('officialLoginNothingToRemove', { names: names(keptClean) }));
  if (keptElsewhere.length > 0) lines.push(t('officialLoginKeptElsewhere', { names: names(keptElsewhere) }));
  const warnings = reply.warnings.filter((warning) => warning.trim() !== '').map(localize);
  if (warnings.length > 0) lines.push(t('officialLoginRestoreWarnings', { warnings: warnings.join(' ') }));
  if (lines.length === 0) lines.push(t('officialLoginNothingDone'));
  const changed = reply.restored.length > 0 || reply.cleaned.length > 0;
  const kind: ToastKind = warnings.length > 0 ? (changed ? 'warning' : 'error') : changed ? 'success' : 'info';
  return { kind, message: joinSentences(lines) };
}

/** The id ending of the backup a restore makes of the files it is about to replace. */
const restoreSafetySuffix = '-restore-safety';

/**
 * The safety backup a restore of `restored` made, as the list shows it after the restore: the
 * newest "restore-safety" backup of the same client made since the restore began (`since`, in
 * milliseconds; backups carry their time to the second at least, so the second it began counts).
 */
export function restoreSafetyBackup(backups: BackupSummary[], restored: BackupSummary, since: number): BackupSummary | null {
  const from = Math.floor(since / 1000) * 1000;
  const made = backups.filter(
    (backup) => backup.id !== restored.id && backup.clientId === restored.clientId && backup.id.endsWith(restoreSafetySuffix) && Date.parse(backup.createdAt) >= from,
  );
  return sortBackups(made, 'all')[0] ?? null;
}

/** The id ending of the backup an apply makes of the files it is about to write. */
const preApplySuffix = '-pre-apply';

/**
 * Whether the backup's restore puts its files back whole, as they were: an apply's backup. The
 * others (a cleanup's, a reset's, an undo's safety backup) put back only their operation's change.
 */
export function restoresWhole(backup: BackupSummary): boolean {
  return backup.id.endsWith(preApplySuffix);
}

/**
 * The toast of a backup restore: a backup with nothing to put back says so (no safety backup is
 * made then), and so does one whose files (`held` of them) are all already in place; otherwise the safety backup that now holds the replaced files is named by its time,
 * as the list shows it. A restore that left something as it was is a warning, never a success: it
 * says nothing was restored only when it wrote nothing, names each file it put back in part, and
 * gives the program's sentence for what it left out, each a sentence of the page's language.
 */
export function restoreToast(
  restore: BackupRestore,
  safety: BackupSummary | null,
  t: Translator,
  language: string,
  localize: (text: string) => string = (text) => text,
  held = 0,
): { kind: ToastKind; message: string } {
  const { files, partialFiles, warnings } = restore;
  const time = safety ? formatDateTime(safety.createdAt, language) : '';
  if (warnings.length > 0 || partialFiles.length > 0) {
    const leftOut = warnings.map((warning) => withFullStop(localize(warning), language));
    const kept = safety ? [t('restoreSafetyKept', { time })] : [];
    if (files.length === 0) return { kind: 'warning', message: joinSentences([t('restoreNoneRestored'), ...leftOut]) };
    if (partialFiles.length === 0) {
      const done = safety ? t('restorePartialSafety', { time }) : t('restorePartial');
      return { kind: 'warning', message: joinSentences([done, ...leftOut]) };
    }
    const inPart = t('restoredInPart', { files: partialFiles.join(t('listSeparator')) });
    return { kind: 'warning', message: joinSentences([inPart, ...leftOut, ...kept]) };
  }
  if (files.length === 0) return { kind: 'info', message: held > 0 ? t('restoreAlreadyInPlace', { count: held }) : t('restoreNothing') };
  if (!safety) return { kind: 'success', message: t('restoreComplete') };
  return { kind: 'success', message: t('restoreCompleteSafety', { time }) };
}

/** The client id of the backups the environment cleanup makes; they are restored like a client's. */
export const purifyClientId = 'purify';

/**
 * What a backup was made for, where its id alone does not tell it from the others of its client: a
 * restore's safety backup, named with the backup that restore put back (the cleanup an undo undid).
 */
export function backupPurpose(backup: BackupSummary, backups: readonly BackupSummary[], t: Translator, language: string): string | null {
  if (!backup.id.endsWith(restoreSafetySuffix)) return null;
  const restored = backups.find((other) => other.id === backup.restoreOf);
  const when = restored?.createdAt ? formatDateTime(restored.createdAt, language) : (backup.restoreOf ?? '');
  const undo = backup.clientId === purifyClientId;
  if (when === '') return t(undo ? 'backupSafetyBeforeUndoing' : 'backupSafetyBeforeRestoring');
  return t(undo ? 'backupSafetyBeforeUndoingOf' : 'backupSafetyBeforeRestoringOf', { when });
}

/**
 * The client the official sign-in restore starts on: the one the filter shows, else the first
 * detected client (the dialog lets the user pick another), else Claude Code, which the command skips.
 */
export function officialLoginTarget(filter: string, clients: readonly { id: string }[]): string {
  if (clients.some((client) => client.id === filter)) return filter;
  return clients[0]?.id ?? claudeCodeId;
}

/**
 * The places the client is installed in when the detection finds it in two or more (first the one
 * found first); none when it finds one place, none, or cannot tell.
 */
export function useDuplicateInstalls(clientId: string | null): string[] | null {
  const [found, setFound] = useState<{ clientId: string; installs: string[] } | null>(null);
  useEffect(() => {
    setFound(null);
    if (clientId === null) return;
    let current = true;
    cleanupDuplicateUserInstall(clientId).then(
      (report) => {
        const installs = report.clients.find((entry) => entry.clientId === clientId)?.installs ?? [];
        if (current) setFound({ clientId, installs });
      },
      () => {
        // Without a detection there is nothing true to warn about.
      },
    );
    return () => {
      current = false;
    };
  }, [clientId]);
  return found !== null && found.clientId === clientId && found.installs.length >= 2 ? found.installs : null;
}

/** The backups page's list, filter and both restores. */
export function useBackups() {
  const { t, localize, language } = useI18n();
  const backups = useAppStore((state) => state.backups);
  const clients = useAppStore((state) => state.clients);
  const loading = useAppStore((state) => state.loadingBackups);
  const setBackups = useAppStore((state) => state.setBackups);
  const setLoading = useAppStore((state) => state.setLoading);
  const pushToast = usePageToast();

  const [filter, setFilter] = useState('all');
  const [restoreTarget, setRestoreTarget] = useState<BackupSummary | null>(null);
  const [officialTarget, setOfficialTarget] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Counts the restores told in a toast, so that the page can bring its list clear of that toast.
  const [restoresTold, setRestoresTold] = useState(0);

  /** The list as loaded now; none when it could not be read. */
  const load = useCallback(async (): Promise<BackupSummary[] | null> => {
    setLoading('backups', true);
    setError(null);
    try {
      const listed = await listConfigBackups();
      setBackups(listed);
      return listed;
    } catch (failure) {
      // The page shows the failure in place of the list; a toast would say it a second time.
      setError(failureText(failure));
      return null;
    } finally {
      setLoading('backups', false);
    }
  }, [pushToast, setBackups, setLoading]);

  useEffect(() => {
    void load();
  }, [load]);

  const clientName = useCallback(
    (clientId: string) => {
      if (clientId === purifyClientId) return t('purifyTitle');
      return clients.find((client) => client.id === clientId)?.name ?? clientId;
    },
    [clients, t],
  );

  const confirmRestore = useCallback(async () => {
    const target = restoreTarget;
    if (!target) return;
    setRestoreTarget(null);
    setBusy(true);
    try {
      const began = Date.now();
      const restore = await restoreConfigBackup(String(target.id));
      appStore.getState().noteConfigurationChanged();
      // The answer names the files only; the list read again shows the safety backup made for them.
      const listed = await load();
      const safety = restore.files.length > 0 && listed ? restoreSafetyBackup(listed, target, began) : null;
      const { kind, message } = restoreToast(restore, safety, t, language, localize, target.fileCount);
      pushToast(kind, message);
      setRestoresTold((told) => told + 1);
    } catch (failure) {
      pushToast('error', localize(failureText(failure)));
    } finally {
      setBusy(false);
    }
  }, [restoreTarget, pushToast, t, language, localize, load]);

  const confirmOfficial = useCallback(async () => {
    const target = officialTarget;
    if (!target) return;
    setOfficialTarget(null);
    setBusy(true);
    try {
      const outcome = await restoreOfficialLogin(target);
      appStore.getState().noteConfigurationChanged();
      const setElsewhere = (clientId: string) => {
        const client = clients.find((entry) => entry.id === clientId);
        return client !== undefined && configurationTarget(client) === 'elsewhere';
      };
      const { kind, message } = officialRestoreToast(outcome, t, clientName, localize, setElsewhere);
      pushToast(kind, message);
      await load();
    } catch (failure) {
      pushToast('error', localize(failureText(failure)));
    } finally {
      setBusy(false);
    }
  }, [officialTarget, pushToast, t, localize, clientName, load, clients]);

  const shown = useMemo(() => sortBackups(backups, filter), [backups, filter]);

  return {
    shown,
    backups,
    clients,
    loading,
    busy,
    error,
    filter,
    setFilter,
    load,
    clientName,
    restoreTarget,
    setRestoreTarget,
    confirmRestore,
    restoresTold,
    officialTarget,
    openOfficial: () => setOfficialTarget(officialLoginTarget(filter, clients)),
    setOfficialTarget,
    cancelOfficial: () => setOfficialTarget(null),
    confirmOfficial,
  };
}
