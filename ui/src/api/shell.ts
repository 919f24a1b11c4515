// Services of the desktop program itself (not back-end commands): application version, opener,
// folder dialog, window operations and the updater.
import { bridgeInvoke, Channel } from './bridge';
import { shellEvents, shellServices } from './commands';
import { commandFailureOf, isDesktopRuntime, listenPayload, standInAnswer } from './invoke';
import { asObject, isObject, present, text } from './jsonValues';

/** Event the program emits after the main window was resized (payload ignored). */
export const windowResizedEvent = shellEvents.windowResized;

function rejectionMessage(rejection: unknown): string {
  if (typeof rejection === 'string') return rejection;
  if (rejection instanceof Error) return rejection.message;
  if (rejection && typeof rejection === 'object' && 'message' in rejection) {
    return String((rejection as { message: unknown }).message);
  }
  return String(rejection);
}

// Shell services reject with their own text, without a command prefix, or with a command error
// record whose code and stage are kept.
async function callShell<T>(service: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!isDesktopRuntime()) {
    const standIn = await standInAnswer(service, args);
    if (standIn) return standIn.answer as T;
  }
  try {
    return (await bridgeInvoke(service, args)) as T;
  } catch (rejection) {
    throw commandFailureOf(service, rejection);
  }
}

/** The running version; empty text when the program names none. */
export async function getAppVersion(): Promise<string> {
  const version = await callShell<unknown>(shellServices.appVersion);
  return typeof version === 'string' ? version : '';
}

/** The home folder the program's messages show as "~"; null when it names none. */
export async function getHomeFolder(): Promise<string | null> {
  const home = await callShell<unknown>(shellServices.homeFolder);
  return typeof home === 'string' && home !== '' ? home : null;
}

/**
 * Opens an address in the system browser; resolves once the desktop's opener took it, fails when
 * the program refuses the address or the opener is missing or fails.
 */
export async function openExternalUrl(url: string): Promise<void> {
  await callShell(shellServices.openUrl, { url });
}

export type BrowserOutcome = { ok: true } | { ok: false; error: string };

/**
 * Opens an address in the system browser. No window of the web view stands in when that fails:
 * the web view hands such windows to the same opener, so it would only hide the failure.
 */
export async function openInBrowser(url: string): Promise<BrowserOutcome> {
  if (!isDesktopRuntime()) {
    // A plain browser is the browser: the address opens in a tab of its own, cut off from this page.
    window.open(url, '_blank', 'noopener,noreferrer');
    return { ok: true };
  }
  try {
    await openExternalUrl(url);
    return { ok: true };
  } catch (failure) {
    return { ok: false, error: rejectionMessage(failure) };
  }
}

/** The folder chooser; answers the chosen folder or null when cancelled. */
export async function openFolderDialog(options: { title?: string; defaultPath?: string } = {}): Promise<string | null> {
  const chosen = await callShell<unknown>(shellServices.openFolderDialog, options);
  return typeof chosen === 'string' ? chosen : null;
}

const nothing = (): void => undefined;

export const windowControls = {
  isMaximized: async () => (await callShell<unknown>(shellServices.windowIsMaximized)) === true,
  minimize: () => callShell<unknown>(shellServices.windowMinimize).then(nothing),
  toggleMaximize: () => callShell<unknown>(shellServices.windowToggleMaximize).then(nothing),
  close: () => callShell<unknown>(shellServices.windowClose).then(nothing),
  startDragging: () => callShell<unknown>(shellServices.windowStartDragging).then(nothing),
  onResized: (handler: () => void) => listenPayload(windowResizedEvent, () => handler()),
};

export interface ShellUpdate {
  version: string;
  /** The release notes, or null when the feed gives none. */
  body: string | null;
}

function normalizeShellUpdate(reply: unknown): ShellUpdate | null {
  const record = asObject(reply);
  if (!isObject(reply) || !present(record.version)) return null;
  return { version: text(record.version), body: typeof record.body === 'string' ? record.body : null };
}

export type UpdaterEvent =
  | { event: 'Started'; data?: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

/** Asks the configured update feed; null when no newer release exists. */
export async function checkForUpdate(): Promise<ShellUpdate | null> {
  return normalizeShellUpdate(await callShell<unknown>(shellServices.updaterCheck));
}

/** Downloads and installs the release found by the last check, reporting on a channel. */
export async function downloadAndInstallUpdate(onEvent: (event: UpdaterEvent) => void): Promise<void> {
  const channel = new Channel<UpdaterEvent>(onEvent);
  try {
    await callShell(shellServices.updaterDownloadAndInstall, { onEvent: channel });
  } finally {
    channel.close();
  }
}
