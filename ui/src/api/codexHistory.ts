// Typed wrappers of the Codex history commands. Each answer is normalised here, so the view
// reads one shape whatever the reply (or the browser preview's stand-in) carried.
import { commandNames as c } from './commands';
import { invokeCommand, subscribe } from './invoke';
import type { JsonObject } from './types';

export const historyProgressEvent = 'history-sync://progress';

export interface HistorySettings {
  restorePinnedProjects: boolean;
  keepCount: number;
  pinnedProjects: string[];
  targetProvider?: string | null;
  dryRun?: boolean;
  syncSessionFiles?: boolean;
  syncWorkspace?: boolean;
}

/** Why the sync left a session file as it is. */
export type SkippedFileReason = 'inUse' | 'keptChanging' | 'unreadable' | 'malformedMetadata' | 'notRegular' | 'link' | 'notBackedUp';

export interface SkippedSessionFile {
  /** Home folder as "~". */
  path: string;
  reason: SkippedFileReason;
}

/** A managed backup with what it was made before; both null for a backup that does not say (an earlier version's). */
export interface HistoryBackupEntry {
  id: string;
  madeBefore: 'sync' | 'restore' | null;
  /** A sync's backup: the provider the sync moved the history to. */
  provider: string | null;
  /** A restore's safety backup: the backup that restore put back. */
  restoredBackupId: string | null;
}

export interface HistoryReport {
  currentProvider: string | null;
  /** The name config.toml gives that provider, when it differs from the id. */
  currentProviderName: string | null;
  configuredProviders: string[];
  rolloutProviders: string[];
  databaseProviders: string[];
  sessionFiles: number;
  archivedSessionFiles: number;
  databases: string[];
  backups: string[];
  /** The backups, newest first, each with what it was made before. */
  backupListing: HistoryBackupEntry[];
  settings: HistorySettings;
  preview: boolean;
  warnings: string[];
  status: string;
  message: string;
  skippedLockedRolloutFiles: number;
  /** Each skipped session file with why. */
  skippedRolloutFiles: SkippedSessionFile[];
  /** Session files whose first line the sync rewrote. */
  rewrittenSessionFiles: number;
  /** Among them, those holding reasoning encrypted by the provider they were made with. */
  encryptedReasoningSessionFiles: number;
  /** The session file, a link, that stopped the rewrite before it changed any file (home folder as "~"). */
  rewriteStoppedAt: string | null;
  sqliteRowsUpdated: number;
  sqliteProviderRowsUpdated: number;
  sqliteUserEventRowsUpdated: number;
  sqliteCwdRowsUpdated: number;
  sqliteRowsInserted: number;
  sqliteLocationRowsUpdated: number;
  sqliteRowsSkipped: number;
  updatedWorkspaceRoots: number;
  addedSidebarProjects: number;
  updatedThreadWorkspaceHints: number;
  encryptedContentWarning: string | null;
  backupDir: string | null;
  restoredPinnedProjects: string[];
  skippedPinnedProjects: string[];
  cleanupWarning: string | null;
}

export interface HistoryRestoreResult {
  /** The backup this restore put back (the page's own record of what it asked for). */
  restoredBackupId: string | null;
  safetyBackupDir: string | null;
  /** Databases changed: the synced values put back, or a database that was gone put back whole. */
  restoredDatabases: number;
  /** Every session file put back, the deleted ones among them. */
  restoredSessionFiles: number;
  /** Session files deleted since the backup, put back whole. */
  restoredDeletedSessionFiles: number;
  /** Conversations deleted in Codex since the backup (their file and their row gone): left deleted. */
  keptDeletedConversations: number;
  restoredPinnedProjects: string[];
  skippedPinnedProjects: string[];
  updatedWorkspaceRoots: number;
  addedSidebarProjects: number;
  warnings: string[];
}

export interface HistoryPruneResult {
  deleted: string[];
  deletedCount: number;
  remainingCount: number;
  freedBytes: number;
  cleanupWarning: string | null;
}

export interface HistoryProgress {
  operationId: string;
  status: string;
}

export const defaultHistorySettings: HistorySettings = { restorePinnedProjects: true, keepCount: 5, pinnedProjects: [] };

const asObject = (value: unknown): JsonObject =>
  value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as JsonObject) : {};
const asNumber = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const asText = (value: unknown): string | null => (typeof value === 'string' ? value : null);
const asTexts = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
// A count where older replies gave a list of names.
const asCount = (value: unknown): number => (Array.isArray(value) ? value.length : asNumber(value));

/** Provider names, from a list of names or from a map of name to count. */
function providerNames(value: unknown): string[] {
  if (Array.isArray(value)) return asTexts(value);
  return Object.keys(asObject(value));
}

/** Backup ids, from a list of ids or of records with an `id`. */
function backupIds(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value
    .map((item) => (typeof item === 'string' ? item : asText(asObject(item).id)))
    .filter((id): id is string => Boolean(id));
}

const skipReasons: readonly SkippedFileReason[] = ['inUse', 'keptChanging', 'unreadable', 'malformedMetadata', 'notRegular', 'link', 'notBackedUp'];

function skippedFiles(value: unknown): SkippedSessionFile[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((item): SkippedSessionFile[] => {
    const record = asObject(item);
    const path = asText(record.path);
    const reason = skipReasons.find((known) => known === record.reason) ?? 'unreadable';
    return path === null ? [] : [{ path, reason }];
  });
}

/** The listing where the reply gives one, else the ids alone. */
function backupListing(value: unknown, ids: string[]): HistoryBackupEntry[] {
  if (!Array.isArray(value)) return ids.map((id) => ({ id, madeBefore: null, provider: null, restoredBackupId: null }));
  return value.flatMap((item): HistoryBackupEntry[] => {
    const record = asObject(item);
    const id = asText(record.id);
    if (!id) return [];
    const madeBefore = record.madeBefore === 'sync' || record.madeBefore === 'restore' ? record.madeBefore : null;
    return [{ id, madeBefore, provider: asText(record.provider), restoredBackupId: asText(record.restoredBackupId) }];
  });
}

export function normalizeHistorySettings(value: unknown): HistorySettings {
  const record = asObject(value);
  const settings: HistorySettings = {
    restorePinnedProjects: record.restorePinnedProjects !== false,
    keepCount: typeof record.keepCount === 'number' ? record.keepCount : defaultHistorySettings.keepCount,
    pinnedProjects: asTexts(record.pinnedProjects),
  };
  // Members the form does not edit go back exactly as the inspection gave them.
  for (const key of ['targetProvider', 'dryRun', 'syncSessionFiles', 'syncWorkspace'] as const) {
    if (key in record) (settings as unknown as JsonObject)[key] = record[key];
  }
  return settings;
}

export function normalizeHistoryReport(value: unknown): HistoryReport {
  const r = asObject(value);
  const backups = backupIds(r.backups);
  return {
    currentProvider: asText(r.currentProvider),
    currentProviderName: asText(r.currentProviderName),
    configuredProviders: asTexts(r.configuredProviders),
    rolloutProviders: providerNames(r.rolloutProviders),
    databaseProviders: providerNames(r.databaseProviders),
    sessionFiles: asNumber(r.sessionFiles),
    archivedSessionFiles: asNumber(r.archivedSessionFiles),
    databases: asTexts(r.databases),
    backups,
    backupListing: backupListing(r.backupListing, backups),
    settings: normalizeHistorySettings(r.settings),
    preview: r.preview === true,
    warnings: asTexts(r.warnings),
    status: asText(r.status) ?? '',
    message: asText(r.message) ?? '',
    skippedLockedRolloutFiles: asCount(r.skippedLockedRolloutFiles),
    skippedRolloutFiles: skippedFiles(r.skippedRolloutFiles),
    rewrittenSessionFiles: asNumber(r.rewrittenSessionFiles),
    encryptedReasoningSessionFiles: asNumber(r.encryptedReasoningSessionFiles),
    rewriteStoppedAt: asText(r.rewriteStoppedAt),
    sqliteRowsUpdated: asNumber(r.sqliteRowsUpdated),
    sqliteProviderRowsUpdated: asNumber(r.sqliteProviderRowsUpdated),
    sqliteUserEventRowsUpdated: asNumber(r.sqliteUserEventRowsUpdated),
    sqliteCwdRowsUpdated: asNumber(r.sqliteCwdRowsUpdated),
    sqliteRowsInserted: asNumber(r.sqliteRowsInserted),
    sqliteLocationRowsUpdated: asNumber(r.sqliteLocationRowsUpdated),
    sqliteRowsSkipped: asNumber(r.sqliteRowsSkipped),
    updatedWorkspaceRoots: asNumber(r.updatedWorkspaceRoots),
    addedSidebarProjects: asNumber(r.addedSidebarProjects),
    updatedThreadWorkspaceHints: asNumber(r.updatedThreadWorkspaceHints),
    encryptedContentWarning: asText(r.encryptedContentWarning),
    backupDir: asText(r.backupDir),
    restoredPinnedProjects: asTexts(r.restoredPinnedProjects),
    skippedPinnedProjects: asTexts(r.skippedPinnedProjects),
    cleanupWarning: asText(r.cleanupWarning),
  };
}


const options = (settings: HistorySettings) => settings as unknown as JsonObject;

export async function inspectHistory(settings: HistorySettings): Promise<HistoryReport> {
  return normalizeHistoryReport(await invokeCommand(c.inspectCodexHistory, { options: options(settings) }));
}

export async function syncHistory(settings: HistorySettings): Promise<HistoryReport> {
  return normalizeHistoryReport(await invokeCommand(c.syncCodexHistory, { options: options(settings) }));
}

export async function saveHistorySettings(settings: HistorySettings): Promise<HistorySettings> {
  const reply = asObject(await invokeCommand(c.saveCodexHistorySettings, { settings: options(settings) }));
  return normalizeHistorySettings(reply.settings);
}

export function normalizeRestoreResult(value: unknown, restoredBackupId: string | null = null): HistoryRestoreResult {
  const r = asObject(value);
  return {
    restoredBackupId,
    safetyBackupDir: asText(r.safetyBackupDir),
    restoredDatabases: asNumber(r.restoredDatabases),
    restoredSessionFiles: asNumber(r.restoredSessionFiles),
    restoredDeletedSessionFiles: asNumber(r.restoredDeletedSessionFiles),
    keptDeletedConversations: asNumber(r.keptDeletedConversations),
    restoredPinnedProjects: asTexts(r.restoredPinnedProjects),
    skippedPinnedProjects: asTexts(r.skippedPinnedProjects),
    updatedWorkspaceRoots: asNumber(r.updatedWorkspaceRoots),
    addedSidebarProjects: asNumber(r.addedSidebarProjects),
    warnings: asTexts(r.warnings),
  };
}

export async function restoreHistoryBackup(backupId: string, settings: HistorySettings): Promise<HistoryRestoreResult> {
  return normalizeRestoreResult(await invokeCommand(c.restoreCodexHistoryBackup, { backupId, options: options(settings) }), backupId);
}

export async function pruneHistoryBackups(keepCount: number): Promise<HistoryPruneResult> {
  const r = asObject(await invokeCommand(c.pruneCodexHistoryBackups, { keepCount }));
  return {
    deleted: asTexts(r.deleted),
    deletedCount: asNumber(r.deletedCount),
    remainingCount: asNumber(r.remainingCount),
    freedBytes: asNumber(r.freedBytes),
    cleanupWarning: asText(r.cleanupWarning),
  };
}

/** A program that holds one of Codex's history files open, which a sync or restore would change. */
export interface CodexFileHolder {
  program: string;
  pid: number;
  /** The file it holds, home folder as "~". */
  file: string;
  /** Whether the program is Codex itself (its command-line program, app server or desktop program). */
  isCodex: boolean;
}

export interface CodexDesktopCheck {
  /** Whether ChatGPT Desktop runs now; null when the reply does not say. */
  running: boolean | null;
  /** Who holds Codex's history files open; null when the reply does not say. */
  holders: CodexFileHolder[] | null;
  /** The history folder whose file system does not answer (home folder as "~"), so who holds its files cannot be told; null when every one answers. */
  notAnswering: string | null;
  /** The look did not end in time (a process or a place it waited on did not answer), so who holds the files cannot be told. */
  notTold: boolean;
}

export function normalizeCodexDesktopCheck(value: unknown): CodexDesktopCheck {
  const r = asObject(value);
  const holders = Array.isArray(r.holders)
    ? r.holders.flatMap((entry): CodexFileHolder[] => {
        const holder = asObject(entry);
        const program = asText(holder.program);
        const pid = holder.pid;
        if (program === null || typeof pid !== 'number' || !Number.isInteger(pid)) return [];
        return [{ program, pid, file: asText(holder.file) ?? '', isCodex: holder.isCodex === true }];
      })
    : null;
  const notAnswering = asText(r.notAnswering);
  const notTold = r.notTold === true;
  return {
    running: typeof r.running === 'boolean' ? r.running : null,
    holders: notAnswering === null && !notTold ? holders : null,
    notAnswering: notAnswering === '' ? null : notAnswering,
    notTold,
  };
}

/** Whether ChatGPT Desktop runs now, and which programs hold Codex's history files open. */
export async function codexDesktopRunning(): Promise<CodexDesktopCheck> {
  return normalizeCodexDesktopCheck(await invokeCommand(c.codexDesktopRunning, {}));
}

/** Follows "history-sync://progress"; the returned function stops following. */
export function onHistoryProgress(handler: (progress: HistoryProgress) => void): () => void {
  return subscribe<unknown>(historyProgressEvent, (payload) => {
    const record = asObject(payload);
    handler({ operationId: asText(record.operationId) ?? '', status: asText(record.status) ?? '' });
  });
}
