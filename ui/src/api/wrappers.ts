// One wrapper per command: each fixes the member names its command reads. Views call these and
// never build argument objects themselves.
import { toBackendEndpoints, type EndpointsRecord } from '../endpoints/rules';
import { commandNames as c } from './commands';
import {
  normalizeAgentDirectory,
  normalizeBridgeStatus,
  normalizeConnectionTest,
  normalizeKeyGroups,
  updateSupportedOf,
  updateTargetOf,
} from './catalogRecords';
import {
  normalizeApplyReport,
  normalizeCodexResetReport,
  normalizeCodexUndoReport,
  normalizeDirectoryInspection,
  normalizeDuplicateInstallReport,
  normalizeOfficialLoginRestore,
} from './configRecords';
import { Channel, invokeCommand, isDesktopRuntime } from './invoke';
import { asObject, isObject, text, textList } from './jsonValues';
import { normalizePurifyReport, normalizePurifyScan, type PurifyReport, type PurifyScan } from './purifyRecords';
import {
  checkPreview,
  mapActionPlan,
  mapActionResult,
  mapLaunchPlan,
  mapLaunchResult,
  mapModelList,
  normalizeDesktopVersion,
  normalizeDetectedClient,
  normalizeKeyList,
  normalizeWriteRecovery,
} from './normalizers';
import {
  normalizeSecureStorageChange,
  normalizeSecureStorageSettings,
  type SecureStorageChange,
  type SecureStorageMode,
  type SecureStorageSettings,
} from './secureStorageRecords';
import {
  normalizeDesktopLoginPoll,
  normalizeDesktopLoginStart,
  normalizePasswordLogin,
  normalizeRedeemResult,
  normalizeSession,
  normalizeUserPatch,
} from './sessionRecords';
import type {
  ActionPlan,
  ActionResult,
  AgentModelDirectory,
  ApplyReport,
  BackupRestore,
  BackupSummary,
  CodexResetReport,
  CodexUndoReport,
  DirectoryInspection,
  DuplicateInstallReport,
  CheckedPreview,
  ClientRecord,
  ClientWriteRecovery,
  ConnectionTestResult,
  DesktopLoginPoll,
  DesktopLoginStart,
  ImportModel,
  JsonObject,
  KeyGroup,
  KeyRecord,
  KeyRequest,
  KeyUpdateRequest,
  LaunchPlan,
  LaunchResult,
  LocalBridgeStatus,
  OfficialLoginRestore,
  PasswordLoginResult,
  PreparedImport,
  RedeemResult,
  Session,
  StudioBounds,
  UserSummary,
} from './types';

const nothing = (): void => undefined;

// Application core -----------------------------------------------------------------------------

export const focusMainWindow = () => invokeCommand(c.focusMainWindow).then(nothing);
export const restartApplication = () => invokeCommand(c.restartApplication).then(nothing);
export const setTrayLanguage = (language: string) => invokeCommand(c.setTrayLanguage, { language }).then(nothing);
/**
 * The installer kind of this build ("binary", ...; empty text when the back end names none) and
 * whether the build can update itself at all.
 */
export async function applicationUpdateTarget(): Promise<{ kind: string; supported: boolean }> {
  const reply = await invokeCommand(c.applicationUpdateTarget);
  return { kind: updateTargetOf(reply), supported: updateSupportedOf(reply) };
}
const objectOrNull = (reply: unknown): JsonObject | null => (isObject(reply) ? reply : null);
/** The installation's report, or null when the back end answered none. */
export async function installApplicationUpdate(request: JsonObject): Promise<JsonObject | null> {
  return objectOrNull(await invokeCommand(c.installApplicationUpdate, { request }));
}
/** The back end's endpoints record (snake_case members), or null when it answered none. */
export async function getEndpoints(): Promise<JsonObject | null> {
  return objectOrNull(await invokeCommand(c.getEndpoints));
}
/**
 * The command reads the back end's own (snake_case) member names; the page's record is converted.
 * Answers the stored record, or null when the back end answered none.
 */
export async function setEndpoints(endpoints: EndpointsRecord): Promise<JsonObject | null> {
  return objectOrNull(await invokeCommand(c.setEndpoints, { endpoints: toBackendEndpoints(endpoints) }));
}

// Account and session --------------------------------------------------------------------------

/** The restored session, or null when none is stored or the relay refused it. */
export async function restoreSession(): Promise<Session | null> {
  return normalizeSession(await invokeCommand(c.restoreSession));
}
/** The refreshed user's fields (the reply's `user`, else the reply itself). */
export async function refreshSessionUser(): Promise<Partial<UserSummary>> {
  const reply = await invokeCommand(c.refreshSessionUser);
  return normalizeUserPatch(isObject(reply) && 'user' in reply ? reply.user : reply);
}
export const logout = () => invokeCommand(c.logout).then(nothing);
export async function passwordLogin(email: string, password: string): Promise<PasswordLoginResult> {
  return normalizePasswordLogin(await invokeCommand(c.passwordLogin, { email, password }));
}
/** The session the second factor completes; null when the reply holds none. */
export async function passwordLogin2fa(tempToken: string, totpCode: string): Promise<Session | null> {
  return normalizeSession(await invokeCommand(c.passwordLogin2fa, { tempToken, totpCode }));
}
export async function startDesktopLogin(): Promise<DesktopLoginStart> {
  return normalizeDesktopLoginStart(await invokeCommand(c.startDesktopLogin));
}
export async function pollDesktopLogin(): Promise<DesktopLoginPoll> {
  return normalizeDesktopLoginPoll(await invokeCommand(c.pollDesktopLogin));
}
export const cancelDesktopLogin = () => invokeCommand(c.cancelDesktopLogin).then((reply) => reply === true);
export async function loadSecureStorageSettings(): Promise<SecureStorageSettings> {
  return normalizeSecureStorageSettings(await invokeCommand(c.loadSecureStorageSettings));
}
export async function updateSecureStorageMode(mode: SecureStorageMode): Promise<SecureStorageChange> {
  return normalizeSecureStorageChange(await invokeCommand(c.updateSecureStorageMode, { mode }), mode);
}

// Keys and model catalogue ---------------------------------------------------------------------

export async function syncKeys(): Promise<{ keys: KeyRecord[] }> {
  return { keys: normalizeKeyList(await invokeCommand(c.syncKeys)) };
}
export async function listKeyGroups(): Promise<KeyGroup[]> {
  return normalizeKeyGroups(await invokeCommand(c.listKeyGroups));
}
export const createApiKey = (request: KeyRequest) => invokeCommand(c.createApiKey, { request }).then(nothing);
export const updateApiKey = (request: KeyUpdateRequest) => invokeCommand(c.updateApiKey, { request }).then(nothing);
export const deleteApiKey = (id: number) => invokeCommand(c.deleteApiKey, { id }).then(nothing);
/**
 * The key's full text; only the back end can read it, and it goes straight to the clipboard. With `rotate` false a key whose text the relay no longer holds gives null
 * instead of a new text; with true the back end rotates such a key, and its old text stops working.
 */
export async function copyApiKey(keyId: number, rotate: boolean): Promise<string | null> {
  const reply = await invokeCommand(c.copyApiKey, { id: keyId, rotate });
  if (reply === null && !rotate) return null;
  if (typeof reply !== 'string' || reply === '') throw new Error(`${c.copyApiKey}: the key text is missing`);
  return reply;
}
export async function listImportModels(keyId: number): Promise<ImportModel[]> {
  return mapModelList(await invokeCommand(c.listImportModels, { keyId }));
}
export async function prepareKeyImport(keyId: number): Promise<PreparedImport> {
  const reply = await invokeCommand(c.prepareKeyImport, { keyId });
  const record = asObject(reply);
  return {
    keyId: typeof record.keyId === 'number' ? record.keyId : null,
    stage: text(record.stage),
    clientIds: textList(record.clientIds),
    ready: record.ready === true,
    models: mapModelList(record.models),
  };
}
/** The clients the import wrote to, or null when the reply holds no list. */
export async function finishImport(clientIds: string[]): Promise<string[] | null> {
  const reply = await invokeCommand(c.finishImport, { clientIds });
  return Array.isArray(reply) ? reply.map((item) => (typeof item === 'string' ? item : '')) : null;
}
/** True when an import was running and is now cancelled. */
export const cancelKeyImport = () => invokeCommand(c.cancelKeyImport).then((reply) => reply === true);
export async function listAgentModels(keyId: number, clientId: string): Promise<AgentModelDirectory> {
  return normalizeAgentDirectory(await invokeCommand(c.listAgentModels, { keyId, clientId }), clientId);
}

// Local protocol bridge ------------------------------------------------------------------------

export async function getLocalBridgeStatus(): Promise<LocalBridgeStatus> {
  if (!isDesktopRuntime()) return { running: false, routeCount: 0 };
  return normalizeBridgeStatus(await invokeCommand(c.getLocalBridgeStatus));
}
export async function testAgentConnection(keyId: number, clientId: string, model: string): Promise<ConnectionTestResult> {
  return normalizeConnectionTest(await invokeCommand(c.testAgentConnection, { keyId, clientId, model }));
}

// Client configuration -------------------------------------------------------------------------

/**
 * Streams each client to onClient as it is found, then answers the full list. What the start-up
 * recovered of an unfinished apply or restore comes once, to onRecovery.
 */
export async function detectClients(
  onClient: (client: ClientRecord) => void,
  onRecovery?: (recovery: ClientWriteRecovery) => void,
): Promise<ClientRecord[]> {
  const channel = new Channel<unknown>((message) => onClient(normalizeDetectedClient(message)));
  try {
    const reply = await invokeCommand(c.detectClients, { onClient: channel });
    const recovery = isObject(reply) ? normalizeWriteRecovery(reply.recovery) : null;
    if (recovery && onRecovery) onRecovery(recovery);
    const clients = isObject(reply) && Array.isArray(reply.clients) ? reply.clients : [];
    return clients.map(normalizeDetectedClient);
  } finally {
    channel.close();
  }
}
export async function detectDesktopVersion(): Promise<ClientRecord[]> {
  const reply = await invokeCommand(c.detectDesktopVersion);
  return Array.isArray(reply) ? reply.map(normalizeDesktopVersion) : [];
}
export async function previewClientConfig(request: JsonObject): Promise<CheckedPreview> {
  return checkPreview(await invokeCommand(c.previewClientConfig, { request }), request.clientId);
}
export async function applyClientConfigs(previewIds: string[]): Promise<ApplyReport> {
  return normalizeApplyReport(await invokeCommand(c.applyClientConfigs, { request: { previewIds } }));
}
/** The backups as records; anything that is not a backup record is dropped, null reads as none. */
export function normalizeBackupList(reply: unknown): BackupSummary[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter(isObject).map((item) => ({
    id: String(item.id ?? ''),
    clientId: String(item.clientId ?? ''),
    createdAt: typeof item.createdAt === 'string' ? item.createdAt : '',
    fileCount: Number.isFinite(Number(item.fileCount)) ? Number(item.fileCount) : 0,
    restoreOf: typeof item.restoreOf === 'string' ? item.restoreOf : '',
  }));
}
export const listConfigBackups = async () => normalizeBackupList(await invokeCommand(c.listConfigBackups));
/**
 * The paths the restore put back (none when the backup held nothing to put back) and the warnings
 * of what it left out; a bare list of paths reads as a restore with nothing left out.
 */
export function normalizeBackupRestore(reply: unknown): BackupRestore {
  if (Array.isArray(reply)) return { files: textList(reply), partialFiles: [], warnings: [] };
  const record = asObject(reply);
  return {
    files: textList(record.files),
    partialFiles: textList(record.partialFiles),
    warnings: textList(record.warnings).filter((warning) => warning.trim() !== ''),
  };
}
export async function restoreConfigBackup(backupId: string): Promise<BackupRestore> {
  return normalizeBackupRestore(await invokeCommand(c.restoreConfigBackup, { id: backupId }));
}
export async function restoreOfficialLogin(clientId: string): Promise<OfficialLoginRestore> {
  return normalizeOfficialLoginRestore(await invokeCommand(c.restoreOfficialLogin, { clientIds: [clientId] }));
}
/** The command reads no argument; the client id goes along for the record. */
export async function cleanupDuplicateUserInstall(clientId: string): Promise<DuplicateInstallReport> {
  return normalizeDuplicateInstallReport(await invokeCommand(c.cleanupDuplicateUserInstall, { clientId }));
}

// Environment purify and tool actions ----------------------------------------------------------

export async function scanEnvironmentPurify(): Promise<PurifyScan> {
  return normalizePurifyScan(await invokeCommand(c.scanEnvironmentPurify));
}
export async function purifyEnvironment(ids: string[] = []): Promise<PurifyReport> {
  return normalizePurifyReport(await invokeCommand(c.purifyEnvironment, { ids }));
}
export async function resetCodexEnvironment(): Promise<CodexResetReport> {
  return normalizeCodexResetReport(await invokeCommand(c.resetCodexEnvironment, {}));
}
export async function undoCodexEnvironmentReset(backupId: string): Promise<CodexUndoReport> {
  return normalizeCodexUndoReport(await invokeCommand(c.undoCodexEnvironmentReset, { backupId }));
}
export async function inspectWorkingDirectory(path: string): Promise<DirectoryInspection> {
  return normalizeDirectoryInspection(await invokeCommand(c.inspectWorkingDirectory, { path }));
}
export async function planToolLaunch(toolId: string): Promise<LaunchPlan> {
  return mapLaunchPlan(await invokeCommand(c.planToolLaunch, { request: { toolId } }), toolId);
}
export async function launchTool(request: JsonObject): Promise<LaunchResult> {
  return mapLaunchResult(await invokeCommand(c.launchTool, { request }), request.workingDirectory);
}
export async function planToolAction(toolId: string, action: string): Promise<ActionPlan> {
  const reply = await invokeCommand(c.planToolAction, { request: { toolId, action, confirm: false } });
  return mapActionPlan(reply, toolId, action);
}
export async function runToolAction(request: JsonObject): Promise<ActionResult> {
  return mapActionResult(await invokeCommand(c.runToolAction, { request }));
}
/** True when the action was running and is now cancelled. */
export const cancelToolAction = (toolId: string) =>
  invokeCommand(c.cancelToolAction, { toolId }).then((reply) => reply === true);

// Purchases, studio and embedded pages ---------------------------------------------------------

// An embedded page's open and reload answer the address shown; layout, hide and close whether a view
// was there to act on.
const textOf = (reply: unknown): string => (typeof reply === 'string' ? reply : '');
const flagOf = (reply: unknown): boolean => reply === true;

export const openOnlineStudio = (bounds: StudioBounds) => invokeCommand(c.openOnlineStudio, { bounds }).then(textOf);
export const layoutOnlineStudio = (bounds: StudioBounds) =>
  invokeCommand(c.layoutOnlineStudio, { bounds }).then(flagOf);
export const hideOnlineStudio = () => invokeCommand(c.hideOnlineStudio).then(flagOf);
export const closeOnlineStudio = () => invokeCommand(c.closeOnlineStudio).then(flagOf);
export const reloadOnlineStudio = () => invokeCommand(c.reloadOnlineStudio).then(textOf);
export const openOnlineUsage = (bounds: StudioBounds) => invokeCommand(c.openOnlineUsage, { bounds }).then(textOf);
export const layoutOnlineUsage = (bounds: StudioBounds) => invokeCommand(c.layoutOnlineUsage, { bounds }).then(flagOf);
export const hideOnlineUsage = () => invokeCommand(c.hideOnlineUsage).then(flagOf);
export const closeOnlineUsage = () => invokeCommand(c.closeOnlineUsage).then(flagOf);
export const reloadOnlineUsage = () => invokeCommand(c.reloadOnlineUsage).then(textOf);
export const openOnlineShop = (bounds: StudioBounds, theme: string, language: string) =>
  invokeCommand(c.openOnlineShop, { bounds, theme, language }).then(textOf);
export const layoutOnlineShop = (bounds: StudioBounds) => invokeCommand(c.layoutOnlineShop, { bounds }).then(flagOf);
export const hideOnlineShop = () => invokeCommand(c.hideOnlineShop).then(flagOf);
export const closeOnlineShop = () => invokeCommand(c.closeOnlineShop).then(flagOf);
export const reloadOnlineShop = (theme: string, language: string) =>
  invokeCommand(c.reloadOnlineShop, { theme, language }).then(textOf);
export async function redeemCode(code: string): Promise<RedeemResult> {
  return normalizeRedeemResult(await invokeCommand(c.redeemCode, { code }));
}
/** The shop's address for this theme and language; empty text when the back end gave none. */
export const getEmbeddedPurchaseUrl = (theme: string, language: string) =>
  invokeCommand(c.getEmbeddedPurchaseUrl, { theme, language }).then(textOf);
