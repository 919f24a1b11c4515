import { useCallback, useEffect, useState } from 'react';
import { isDesktopRuntime } from '../../api/invoke';
import { openFolderDialog } from '../../api/shell';
import type { ActionPlan } from '../../api/types';
import { appStore } from '../../store/appStore';
import type { ClientsHook } from '../../hooks/useClients';
import { previewTexts, useI18n } from '../../i18n';
import { refusedPlanText } from '../overview/OverviewView';

export interface PendingAction {
  toolId: string;
  action: string;
  plan: ActionPlan;
}

/** true, false or unknown (null): what the last inspection said of the launch folder. */
export type DirectoryExists = boolean | null;


/** The toolbox's dialogs: the planned action waiting for confirmation, and the launch dialog with its folder. */
export function useToolboxDialogs(clients: ClientsHook) {
  const { t } = useI18n();
  // The hook's operations keep their identity across renders; the hook's record does not.
  const { planAction, planAndRunAction, planForLaunch, inspectDirectory, launchForClient } = clients;
  const [pending, setPending] = useState<PendingAction | null>(null);
  const [runningTool, setRunningTool] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [launchTarget, setLaunchTarget] = useState<string | null>(null);
  const [directory, setDirectory] = useState('');
  const [directoryExists, setDirectoryExists] = useState<DirectoryExists>(null);

  const startAction = useCallback(
    async (toolId: string, action: string) => {
      if (!isDesktopRuntime()) {
        appStore.getState().pushToast('info', t(previewTexts.toolActionBlocked));
        return;
      }
      setBusy(true);
      try {
        // A failed plan was reported where it failed.
        const plan = await planAction(toolId, action);
        if (!plan) return;
        if (!plan.canExecute) {
          appStore.getState().pushToast('warning', refusedPlanText(plan) || t('noActions'));
          return;
        }
        setPending({ toolId, action, plan });
      } finally {
        setBusy(false);
      }
    },
    [planAction, t],
  );

  const confirmAction = useCallback(async () => {
    if (!pending) return;
    const { toolId, action } = pending;
    setPending(null);
    setRunningTool(toolId);
    setBusy(true);
    try {
      await planAndRunAction(toolId, action);
    } finally {
      setRunningTool(null);
      setBusy(false);
    }
  }, [planAndRunAction, pending]);

  const inspect = useCallback(
    async (path: string) => {
      if (path.trim() === '') {
        setDirectoryExists(null);
        return;
      }
      const answer = await inspectDirectory(path);
      setDirectoryExists(answer ? answer.exists : null);
    },
    [inspectDirectory],
  );

  // Each opening reads the default folder afresh.
  useEffect(() => {
    if (!launchTarget) return undefined;
    let live = true;
    setDirectory('');
    setDirectoryExists(null);
    void planForLaunch(launchTarget).then(async (plan) => {
      if (!live) return;
      const folder = plan?.defaultWorkingDirectory ?? '';
      setDirectory(folder);
      if (folder !== '') {
        const answer = await inspectDirectory(folder);
        if (live) setDirectoryExists(answer ? answer.exists : null);
      }
    });
    return () => {
      live = false;
    };
  }, [inspectDirectory, planForLaunch, launchTarget]);

  const chooseDirectory = useCallback(async () => {
    try {
      const chosen = await openFolderDialog(directory.trim() !== '' ? { defaultPath: directory } : {});
      if (chosen) {
        setDirectory(chosen);
        await inspect(chosen);
      }
    } catch {
      // A folder dialog that fails changes nothing.
    }
  }, [directory, inspect]);

  const launch = useCallback(async () => {
    if (!launchTarget) return;
    setBusy(true);
    try {
      await launchForClient(launchTarget, directory, directoryExists === false);
    } finally {
      setLaunchTarget(null);
      setBusy(false);
    }
  }, [launchForClient, directory, directoryExists, launchTarget]);

  return {
    pending,
    runningTool,
    busy,
    launchTarget,
    directory,
    directoryExists,
    startAction,
    confirmAction,
    dropPending: () => setPending(null),
    openLaunch: (toolId: string) => setLaunchTarget(toolId),
    closeLaunch: () => setLaunchTarget(null),
    setDirectory,
    inspect,
    chooseDirectory,
    launch,
  };
}
