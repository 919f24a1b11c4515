// The Codex environment reset inside the wizard: a danger confirmation, the result with its
// backup, and an undo from that backup after a second confirmation. It runs through the wizard's
// operation gate, so no apply, import or second reset starts while it runs.
import { useState } from 'react';
import { codexResetHasProblems } from '../../api/configRecords';
import { failureText } from '../../api/failures';
import type { CodexResetReport } from '../../api/types';
import { resetCodexEnvironment, undoCodexEnvironmentReset } from '../../api/wrappers';
import { tellRefusal } from '../../hooks/clients/refusalNotice';
import { appStore } from '../../store/appStore';
import { joinSentences, useI18n } from '../../i18n';
import type { OperationGate } from './useOperationGate';

export function useCodexReset({
  gate,
  blocked,
  detect,
}: {
  gate: OperationGate;
  /** The wizard is previewing or importing. */
  blocked: boolean;
  detect: () => Promise<void>;
}) {
  const { t, localize } = useI18n();
  const [target, setTarget] = useState<string | null>(null);
  const [report, setReport] = useState<CodexResetReport | null>(null);
  const [undoTarget, setUndoTarget] = useState<string | null>(null);
  // The refusal of the confirmed reset or undo, shown in the dialog that asked for it.
  const [failure, setFailure] = useState<string | null>(null);
  const resetting = gate.running === 'reset';
  const undoing = gate.running === 'undo';

  const confirmReset = async () => {
    if (blocked) return;
    await gate.run('reset', async () => {
      setFailure(null);
      try {
        const made = await resetCodexEnvironment();
        appStore.getState().noteConfigurationChanged();
        setReport(made);
        setTarget(null);
        // No backup: the reset found nothing of VarnelAI's to take away and changed nothing.
        const nothing = made.backupId === '';
        appStore
          .getState()
          .pushToast(codexResetHasProblems(made) ? 'warning' : nothing ? 'info' : 'success', t(nothing ? 'codexResetNothingToChange' : 'codexResetCompleted'));
        await detect();
      } catch (problem) {
        if (tellRefusal(problem, t) === null) setFailure(failureText(problem));
      }
    });
  };

  const confirmUndo = async () => {
    const backupId = undoTarget;
    if (!backupId || blocked) return;
    await gate.run('undo', async () => {
      setFailure(null);
      try {
        const undone = await undoCodexEnvironmentReset(backupId);
        appStore.getState().noteConfigurationChanged();
        setUndoTarget(null);
        setReport(null);
        // What the undo left as it was (changed since the reset) is named, and the undo is no success.
        const message =
          undone.warnings.length > 0 ? joinSentences([t('codexResetUndoPartial'), ...undone.warnings.map(localize)]) : t('codexResetUndoCompleted');
        appStore.getState().pushToast(undone.warnings.length > 0 ? 'warning' : 'success', message);
        await detect();
      } catch (problem) {
        setFailure(failureText(problem));
      }
    });
  };

  const cancelReset = () => {
    setFailure(null);
    setTarget(null);
  };
  const cancelUndo = () => {
    setFailure(null);
    setUndoTarget(null);
  };

  return {
    target,
    setTarget,
    resetting,
    report,
    setReport,
    undoTarget,
    setUndoTarget,
    undoing,
    failure,
    confirmReset,
    confirmUndo,
    cancelReset,
    cancelUndo,
  };
}

export type CodexResetFlow = ReturnType<typeof useCodexReset>;
