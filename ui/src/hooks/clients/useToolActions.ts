// The clients' tool actions: install, update and the like (planned, then run), launches, the
// launch folder's check and the duplicate-install report, with the progress the running action
// sends. Failures go to the view's failure line and a toast.
import { useEffect, useMemo, useRef, useState } from 'react';
import { eventChannels } from '../../api/commands';
import { failureText } from '../../api/failures';
import { isBrowserHandOffFailure, subscribe } from '../../api/invoke';
import { asObject, nonEmptyText } from '../../api/jsonValues';
import type { ActionPlan, ActionResult, DirectoryInspection, LaunchPlan } from '../../api/types';
import {
  cancelToolAction,
  cleanupDuplicateUserInstall,
  inspectWorkingDirectory,
  launchTool,
  planToolAction,
  planToolLaunch,
  runToolAction,
} from '../../api/wrappers';
import { appStore } from '../../store/appStore';
import { browserHandOffStore } from '../../store/browserHandOff';
import { messageKeyOf, useI18n } from '../../i18n';
import { actionOutcomeText, opensDownloadPage } from './actionWords';
import { tellRefusal } from './refusalNotice';
import { clientDisplayName } from './useClientDetection';
import type { ReportFailure, WithdrawFailure } from './useFailureLine';

export function useToolActions({ detect, report, withdraw }: { detect: () => Promise<void>; report: ReportFailure; withdraw: WithdrawFailure }) {
  const { t, localize } = useI18n();
  // A failed launch's line describes that launch alone: the next thing that succeeds takes it back.
  const launchFailure = useRef<string | null>(null);
  const [lastActionResult, setLastActionResult] = useState<ActionResult | null>(null);
  const [actionProgress, setActionProgress] = useState<string | null>(null);

  const operations = useMemo(() => {
    const toast = (kind: 'info' | 'success' | 'warning' | 'error', message: string) =>
      appStore.getState().pushToast(kind, message);
    const fail = (problem: unknown) => {
      const text = failureText(problem);
      report(text);
      toast('error', text);
      return text;
    };
    const succeeded = () => {
      if (launchFailure.current !== null) withdraw(launchFailure.current);
      launchFailure.current = null;
    };

    async function planAction(toolId: string, action: string): Promise<ActionPlan | null> {
      try {
        return await planToolAction(toolId, action);
      } catch (problem) {
        fail(problem);
        return null;
      }
    }

    async function planAndRunAction(toolId: string, action: string): Promise<ActionPlan | null> {
      const plan = await planAction(toolId, action);
      if (!plan) return null;
      if (!plan.canExecute) {
        toast('warning', plan.command || t('noActions'));
        return plan;
      }
      setActionProgress(plan.command);
      try {
        const result = await runToolAction({ toolId, action, confirm: true, removeConfig: false, removePath: false });
        setActionProgress(null);
        if (result.success) succeeded();
        if (result.success && opensDownloadPage(action, toolId)) {
          // Said once, in the page's words: the program's line (it names the page) as the card's
          // title, and no output below it.
          const opened = messageKeyOf(result.stdoutTail) === 'wireDownloadPageOpened' ? localize(result.stdoutTail) : t('desktopDownloadOpened');
          const shown = { ...result, message: opened, stdoutTail: '' };
          setLastActionResult(shown);
          toast('info', shown.message);
        } else {
          setLastActionResult(result);
          toast(result.success ? 'success' : 'warning', result.message || actionOutcomeText(action, clientDisplayName(toolId), result.success, t));
          void detect();
        }
      } catch (problem) {
        setActionProgress(null);
        if (isBrowserHandOffFailure(problem) && plan.externalUrl) {
          // The download page did not open: the page offers its address, not the opener's words.
          report(t('browserNotOpenedTitle'));
          browserHandOffStore.getState().show(plan.externalUrl);
        } else {
          fail(problem);
        }
      }
      return plan;
    }

    async function cancelAction(toolId: string): Promise<void> {
      try {
        await cancelToolAction(toolId);
      } catch (problem) {
        report(failureText(problem));
      } finally {
        setActionProgress(null);
      }
    }

    /** The answer, or null with the failure on the view's line alone. */
    async function answerOrNull<T>(asked: Promise<T>): Promise<T | null> {
      try {
        return await asked;
      } catch (problem) {
        report(failureText(problem));
        return null;
      }
    }

    const planForLaunch = (toolId: string): Promise<LaunchPlan | null> => answerOrNull(planToolLaunch(toolId));

    async function launchForClient(toolId: string, workingDirectory?: string, createDirectory = false): Promise<boolean> {
      // An earlier launch's failure is not this one's.
      report(null);
      try {
        const plan = await planToolLaunch(toolId);
        const known = clientDisplayName(toolId);
        const name = known === toolId && nonEmptyText(plan.toolName) ? plan.toolName : known;
        if (!plan.canLaunch) {
          toast('warning', t('clientCannotLaunch', { name }));
          return false;
        }
        const directory = (workingDirectory || plan.defaultWorkingDirectory || '').trim();
        let create = createDirectory;
        if (directory !== '') {
          const inspection = await inspectWorkingDirectory(directory);
          if (!inspection.exists) create = true;
        }
        const { started } = await launchTool({ toolId, workingDirectory: directory, createDirectory: create });
        toast(started ? 'success' : 'warning', t(started ? 'clientLaunched' : 'clientLaunchNotStarted', { name }));
        if (started) succeeded();
        return started;
      } catch (problem) {
        if (tellRefusal(problem, t) === null) launchFailure.current = fail(problem);
        return false;
      }
    }

    const inspectDirectory = (path: string): Promise<DirectoryInspection | null> => answerOrNull(inspectWorkingDirectory(path));

    // The command only reports what it finds and removes nothing; its message says what to do.
    async function cleanupDuplicate(clientId: string): Promise<boolean> {
      try {
        const found = await cleanupDuplicateUserInstall(clientId);
        const store = appStore.getState();
        const stored = store.clients.find((client) => client.id === clientId);
        if (stored) store.upsertClient({ ...stored, duplicateUserInstall: undefined });
        if (found.message !== '') toast('info', found.message);
        succeeded();
        await detect();
        return true;
      } catch (problem) {
        if (tellRefusal(problem, t) === null) fail(problem);
        return false;
      }
    }

    return { planAction, planAndRunAction, cancelAction, planForLaunch, launchForClient, inspectDirectory, cleanupDuplicate, settleLaunchFailure: succeeded };
  }, [t, localize, detect, report, withdraw]);

  // Outside the desktop program there is no event stream, and the subscription ends quietly.
  useEffect(
    () =>
      subscribe<unknown>(eventChannels.toolActionProgress, (payload) => {
        const record = asObject(payload);
        const shown = nonEmptyText(record.message) ? record.message : record.stage;
        if (nonEmptyText(shown)) setActionProgress(shown);
      }),
    [],
  );

  return { lastActionResult, actionProgress, ...operations };
}

export type ToolActions = ReturnType<typeof useToolActions>;
