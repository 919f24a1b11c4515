// What a command answers when the page runs in a plain browser, without the desktop program behind
// it. The invoke layer asks here first in preview mode, so hooks and views call their wrappers
// alike in both modes. A command without a stand-in fails as it would with no program to answer.
import { commandNames as c, shellServices } from '../api/commands';
import { Channel } from '../api/invoke';
import { makeTranslator, storedOrSystemLanguage } from '../i18n';
import { clientStandIns } from './clientStandIns';
import { previewFixtures } from './fixtures';
import {
  createDemoKey,
  deleteDemoKey,
  demoHistoryReport,
  demoKeys,
  demoSecureStorageMode,
  saveDemoHistorySettings,
  setDemoSecureStorageMode,
  updateDemoKey,
} from './demoAccount';
import {
  previewCopiedKeyText,
  previewEndpoints,
  previewHistorySyncDelayMs,
  previewHistorySyncReport,
  previewInspectWorkingDirectory,
  previewInstallStepMs,
  previewInstallSteps,
  previewPairing,
  previewRedeemResult,
  previewRunningVersion,
  previewUpdateCandidate,
  previewWorkingDirectory,
} from './substitutes';

export type StandIn = (args: Record<string, unknown>) => unknown;

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
// A demonstration text, in the language the page last stored.
const demoText = (key: 'previewRedeemMessage' | 'previewUpdateNotes') => makeTranslator(storedOrSystemLanguage())(key);

/** The install's progress in the steps the demonstration shows: each step's percent in received chunks. */
async function demoInstall(args: Record<string, unknown>): Promise<null> {
  const report = args.onEvent instanceof Channel ? args.onEvent : new Channel();
  report.onmessage({ event: 'Started', data: {} });
  let reported = 0;
  for (const percent of previewInstallSteps) {
    await wait(previewInstallStepMs);
    if (percent >= 100) break;
    for (; reported < percent; reported++) report.onmessage({ event: 'Progress', data: { chunkLength: 1 } });
  }
  report.onmessage({ event: 'Finished' });
  return null;
}

// Nothing was running to cancel, no program window to bring forward, no file to write.
const noProgram: StandIn = () => null;
const nothingCancelled: StandIn = () => false;

const standIns: Partial<Record<string, StandIn>> = {
  [c.focusMainWindow]: noProgram,
  [c.cancelDesktopLogin]: nothingCancelled,
  [c.cancelKeyImport]: nothingCancelled,
  [c.cancelToolAction]: nothingCancelled,
  [c.getEmbeddedPurchaseUrl]: () => previewEndpoints().purchaseUrl.trim(),
  [c.syncKeys]: () => demoKeys(),
  [c.listKeyGroups]: () => structuredClone(previewFixtures.demoGroups),
  [c.listConfigBackups]: () => structuredClone(previewFixtures.demoBackups),
  [c.restoreConfigBackup]: noProgram,
  // Every asked client reads as given back its official sign-in.
  [c.restoreOfficialLogin]: (args) => ({ restored: args.clientIds, cleaned: [], kept: [], warnings: [] }),
  [c.inspectWorkingDirectory]: (args) => previewInspectWorkingDirectory(String(args.path ?? '')),
  ...clientStandIns,

  // The account: signed in on the demonstration session, whose balance the relay never changes.
  [c.restoreSession]: () => structuredClone(previewFixtures.demoSession),
  [c.refreshSessionUser]: () => ({}),
  [c.logout]: noProgram,
  [c.closeOnlineStudio]: noProgram,
  [c.closeOnlineUsage]: noProgram,
  [c.closeOnlineShop]: noProgram,
  [c.startDesktopLogin]: () => previewPairing(),
  [c.redeemCode]: () => previewRedeemResult(demoText('previewRedeemMessage')),
  // Keys change in the demonstration list, which later reads give back.
  [c.createApiKey]: (args) => createDemoKey(args.request),
  [c.updateApiKey]: (args) => updateDemoKey(args.request),
  [c.deleteApiKey]: (args) => deleteDemoKey(args.id),
  [c.copyApiKey]: (args) => previewCopiedKeyText(Number(args.id)),
  // The secret store as the browser would have it: available, and every change taken.
  [c.loadSecureStorageSettings]: () => ({ mode: demoSecureStorageMode(), systemStoreAvailable: true }),
  [c.updateSecureStorageMode]: (args) => ({ mode: setDemoSecureStorageMode(args.mode), cleanupWarning: null }),
  // A browser sees nothing of the computer's environment to clean.
  [c.scanEnvironmentPurify]: () => ({ findings: [], warnings: [] }),
  // The Codex history of the fixtures; a sync takes a moment, a restore or clean-up finds nothing to do.
  [c.inspectCodexHistory]: () => demoHistoryReport(),
  [c.syncCodexHistory]: () => wait(previewHistorySyncDelayMs).then(previewHistorySyncReport),
  [c.saveCodexHistorySettings]: (args) => saveDemoHistorySettings(args.settings),
  [c.restoreCodexHistoryBackup]: () => ({ restoredSessionFiles: 0, restoredDeletedSessionFiles: 0, keptDeletedConversations: 0, restoredDatabases: 0, warnings: [] }),
  [c.pruneCodexHistoryBackups]: (args) => ({ deletedCount: 0, freedBytes: 0, remainingCount: args.keepCount }),
  [c.codexDesktopRunning]: () => ({ running: false, holders: [] }),
  // The running program and its updates: a preview version, one newer release, an install in steps.
  [c.applicationUpdateTarget]: () => 'installer',
  [shellServices.appVersion]: () => previewRunningVersion,
  [shellServices.homeFolder]: () => null,
  [shellServices.updaterCheck]: () => ({ ...previewUpdateCandidate(previewRunningVersion), body: demoText('previewUpdateNotes') }),
  [shellServices.updaterDownloadAndInstall]: demoInstall,
  [shellServices.openFolderDialog]: () => previewWorkingDirectory,
};

export function standInFor(command: string): StandIn | undefined {
  return standIns[command];
}
