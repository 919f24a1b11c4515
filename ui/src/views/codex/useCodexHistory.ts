// The Codex history view's state and actions: one call at a time, an inspection after every
// change, progress from the back end's events.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  codexDesktopRunning,
  defaultHistorySettings,
  inspectHistory,
  onHistoryProgress,
  pruneHistoryBackups,
  restoreHistoryBackup,
  saveHistorySettings,
  syncHistory,
  type CodexFileHolder,
  type HistoryReport,
  type HistoryRestoreResult,
  type HistorySettings,
} from '../../api/codexHistory';
import { failureText } from '../../api/failures';
import { useOneAtATime } from '../../hooks/useOneAtATime';
import { usePageToast } from '../../hooks/usePageToast';
import { formatBytes, useI18n, type DictionaryKey } from '../../i18n';
import { restoreMessage } from './restoreOutcome';
import { syncMessage } from './syncOutcome';

export const historyStages = [
  'historyStageScan',
  'historyStageBackup',
  'historyStageDatabase',
  'historyStageRollouts',
  'historyStageWorkspace',
  'historyStageRestore',
  'historyStageComplete',
] as const satisfies readonly DictionaryKey[];
export type HistoryStage = (typeof historyStages)[number];

/** A typed keep count: a whole number written in digits alone; null for anything else ("abc", "2a5", ""). */
export function keepCountFromInput(text: string): number | null {
  const trimmed = text.trim();
  return /^\d+$/.test(trimmed) ? Number(trimmed) : null;
}
/** Whether ChatGPT Desktop runs, as the sync and restore dialogs say it: asked when one opens. */
export type DesktopState = 'checking' | 'running' | 'closed' | 'unknown';
/** That, and who holds Codex's files open (null while asked, or when the answer does not say), or the folder that does not answer, so that cannot be told. */
export interface DesktopCheckState {
  state: DesktopState;
  holders: CodexFileHolder[] | null;
  notAnswering?: string | null;
  notTold?: boolean;
}

export const isValidKeepCount = (count: number | null): count is number =>
  count !== null && Number.isInteger(count) && count >= 1 && count <= 1000;

export function useCodexHistory() {
  const { t } = useI18n();
  const pushToast = usePageToast();
  const [report, setReport] = useState<HistoryReport | null>(null);
  const [settings, setSettingsState] = useState<HistorySettings>(defaultHistorySettings);
  // The result card shows what the last sync or restore did: one of the two is set.
  const [result, setResult] = useState<HistoryReport | null>(null);
  const [restoreResult, setRestoreResult] = useState<HistoryRestoreResult | null>(null);
  const [stage, setStage] = useState<HistoryStage | null>(null);
  const [percent, setPercent] = useState(0);
  const { running, run: runOne } = useOneAtATime<'history'>();
  const busy = running !== null;
  const [error, setError] = useState<string | null>(null);
  // The report on screen is an earlier inspection's: the last one failed, so the page says so.
  const [reportIsEarlier, setReportIsEarlier] = useState(false);
  // Why the last save of the settings was refused, shown beside them until they change or save.
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [unsaved, setUnsaved] = useState(false);
  // What the keep fields show: the text as typed, until an inspection brings the saved settings.
  const [keepText, setKeepTextState] = useState<string | null>(null);
  const shownKeepText = keepText ?? String(settings.keepCount);
  const typedKeepCount = keepCountFromInput(shownKeepText);

  const [desktop, setDesktop] = useState<DesktopCheckState>({ state: 'unknown', holders: null });
  const desktopAsk = useRef(0);
  // Only the answer to the latest question is shown.
  const checkDesktop = useCallback(async () => {
    const asked = ++desktopAsk.current;
    setDesktop({ state: 'checking', holders: null });
    let found: DesktopCheckState = { state: 'unknown', holders: null };
    try {
      const { running, holders, notAnswering, notTold } = await codexDesktopRunning();
      found = { state: running === null ? 'unknown' : running ? 'running' : 'closed', holders, notAnswering, notTold };
    } catch {
      // Said as not known: the dialog then asks the user to make sure it is closed.
    }
    if (asked === desktopAsk.current) setDesktop(found);
  }, []);

  const setSettings = useCallback((change: (current: HistorySettings) => HistorySettings) => {
    setSettingsState(change);
    setUnsaved(true);
    setSettingsError(null);
  }, []);

  const inspect = useCallback(async (current: HistorySettings) => {
    try {
      const next = await inspectHistory(current);
      setReport(next);
      setSettingsState(next.settings);
      setKeepTextState(null);
      setUnsaved(false);
      setError(null);
      setReportIsEarlier(false);
    } catch (failure) {
      // Shown in the view's alert; a toast would say it a second time.
      setError(failureText(failure));
      setReportIsEarlier(true);
    }
  }, []);

  // One call at a time; every action ends with busy cleared.
  const run = useCallback((work: () => Promise<void>) => runOne('history', work), [runOne]);

  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const typedKeepCountRef = useRef(typedKeepCount);
  typedKeepCountRef.current = typedKeepCount;

  // A whole number becomes the setting; any other text stays shown, refused, and saves nothing.
  const setKeepText = (text: string) => {
    setKeepTextState(text);
    const count = keepCountFromInput(text);
    if (count !== null) setSettings((current) => ({ ...current, keepCount: count }));
    else setUnsaved(true);
  };

  useEffect(() => {
    void run(() => inspect(settingsRef.current));
    // The back end says only when a run starts and ends: the bar moves on those two events.
    return onHistoryProgress((progress) => {
      if (progress.status === 'running') {
        setStage('historyStageBackup');
        setPercent(30);
      } else if (progress.status === 'completed') {
        setStage('historyStageComplete');
        setPercent(100);
      }
    });
  }, [inspect, run]);

  const toastFailure = (failure: unknown) =>
    pushToast('error', failureText(failure));

  // A sync or restore that was refused or failed: said in the page's lasting alert and a toast, and
  // the result card of an earlier run goes, since it no longer tells the state of the history.
  const refused = (failure: unknown) => {
    const text = failureText(failure);
    setError(text);
    setResult(null);
    setRestoreResult(null);
    pushToast('error', text);
  };

  const sync = () =>
    run(async () => {
      // The sync keeps as many backups as the field says: a refused count is not replaced by the last one.
      if (!isValidKeepCount(typedKeepCountRef.current)) {
        pushToast('error', t('historyInvalidRetention'));
        return;
      }
      setStage('historyStageScan');
      setPercent(5);
      try {
        const next = await syncHistory(settingsRef.current);
        setResult(next);
        setRestoreResult(null);
        setStage('historyStageComplete');
        setPercent(100);
        setError(null);
        // A sync that was skipped or left something undone says so, and why.
        const { kind, message } = syncMessage(next, t);
        pushToast(kind, message);
        await inspect(settingsRef.current);
      } catch (failure) {
        refused(failure);
      }
    });

  const save = () =>
    run(async () => {
      if (!isValidKeepCount(typedKeepCountRef.current)) {
        pushToast('error', t('historyInvalidRetention'));
        return;
      }
      try {
        await saveHistorySettings(settingsRef.current);
        setUnsaved(false);
        setSettingsError(null);
        pushToast('success', t('historySettingsSaved'));
      } catch (failure) {
        // Said beside the settings, where it is mended; a toast would say it a second time.
        setSettingsError(failureText(failure));
        return;
      }
      // The saved settings are what the page now shows: a failure of the earlier ones is gone with them.
      setError(null);
      await inspect(settingsRef.current);
    });

  const restore = (backupId: string) =>
    run(async () => {
      setStage('historyStageRestore');
      setPercent(50);
      try {
        const restored = await restoreHistoryBackup(backupId, settingsRef.current);
        setStage('historyStageComplete');
        setPercent(100);
        setRestoreResult(restored);
        setResult(null);
        pushToast('success', restoreMessage(restored, t));
        // Among them, how the restore finished or rolled back a run that was interrupted before it.
        for (const warning of restored.warnings) pushToast('warning', warning);
        await inspect(settingsRef.current);
      } catch (failure) {
        refused(failure);
      }
    });

  const cleanup = (keepCount: number) =>
    run(async () => {
      // The back end keeps at least one backup; 0 is refused here instead of failing there.
      if (!isValidKeepCount(keepCount)) {
        pushToast('error', t('historyInvalidRetention'));
        return;
      }
      try {
        const pruned = await pruneHistoryBackups(keepCount);
        pushToast(
          'success',
          t('historyCleaned', {
            count: pruned.deletedCount,
            size: formatBytes(pruned.freedBytes),
            remaining: pruned.remainingCount,
          }),
        );
        await inspect(settingsRef.current);
      } catch (failure) {
        toastFailure(failure);
      }
    });

  return { report, reportIsEarlier, settings, setSettings, keepText: shownKeepText, typedKeepCount, setKeepText, result, restoreResult, stage, percent, busy, error, settingsError, unsaved, desktop, checkDesktop, inspect: () => run(() => inspect(settingsRef.current)), sync, save, restore, cleanup };
}
