// Records as the page uses them after normalisation.

export type JsonObject = Record<string, unknown>;

export interface KeyRecord {
  id: number;
  groupId: number | null;
  name: string;
  maskedKey: string;
  status: string;
  groupName: string;
  compatibleClientIds: string[];
  platform: string;
  quota: number;
  quotaUsed: number;
  totalActualCost: number;
  usable: boolean;
  expiresAt: string | null;
  lastUsedAt: string | null;
  createdAt: string | null;
  rateLimit5h: number | null;
  rateLimit1d: number | null;
  rateLimit7d: number | null;
  ipWhitelist: string[];
  ipBlacklist: string[];
}

export interface ClientVersion {
  current?: string;
  latest?: string;
  updateAvailable: boolean;
}

export interface ClientRecord {
  id: string;
  name: string;
  path?: string;
  configGroup?: string;
  installed?: boolean;
  configured?: boolean;
  configPath?: string;
  canImport?: boolean;
  /** The masked text of the key the client is configured with. */
  configuredKey?: string | null;
  /** The key's id, where the client's configuration names it. */
  configuredKeyId?: number | null;
  /** The model the client is configured with. */
  model?: string | null;
  /** Claude Desktop's configured slots. */
  claudeDesktopModels?: ClaudeDesktopModels | null;
  connectivity?: ClientConnectivity | null;
  /** The address the configured client sends its requests to, as its files name it. */
  configuredBaseUrl?: string | null;
  /** Whether that address is the relay's (or the loopback bridge's); absent when the back end does not say. */
  configuredForRelay?: boolean;
  version?: ClientVersion;
  /** What is wrong with the client's files that detection could not read, each naming its file. */
  warnings?: string[];
  /** Two installs of one client; no command reports this yet. */
  duplicateUserInstall?: DuplicateUserInstall;
}

/** How the client reaches the relay: "untested", "unconfigured", "healthy", "degraded" or "unreachable". */
export interface ClientConnectivity {
  state: string;
  baseUrl?: string;
}

export interface DuplicateUserInstall {
  primaryPath: string;
  duplicatePath: string;
}

export interface ImportModel {
  id: string;
  ownedBy: string;
}

export interface PreparedImport {
  keyId: number | null;
  stage: string;
  clientIds: string[];
  ready: boolean;
  models: ImportModel[];
}

export interface PreviewFile {
  path: string;
  exists: boolean;
  beforeHash: string;
  changes: string[];
  /** What the write does beyond its content, by code: "madePrivate", "fullRewrite", "danglingLink". */
  notes?: string[];
  /** SHA-256 of the content the apply will write, when the back end names it. */
  afterHash?: string;
  /** The file as it is now and as it will be, secrets masked; absent when not delivered. */
  oldContent?: string;
  newContent?: string;
}

export interface CheckedPreview {
  previewId: string;
  clientId: string;
  expiresAt: unknown;
  files: PreviewFile[];
}

/**
 * What the program did at start about an apply or a restore that it found unfinished (the
 * previous run ended in the middle of writing a client's files).
 */
export interface ClientWriteRecovery {
  /** Null when the record of the change could not be read, or for `notChecked` when none waits. */
  operation: 'apply' | 'restore' | null;
  /**
   * `refused` and `unreadable`: no file was written and the record was moved aside. `notChecked`:
   * a client file did not answer, so the start looked at none (a change named by `operation` waits).
   * `waits`: nothing was written; the record stays for a start with the Codex home in `reason`.
   */
  outcome: 'rolledBack' | 'finished' | 'incomplete' | 'refused' | 'unreadable' | 'notChecked' | 'waits';
  /** Files written: the restored backup's state for `finished`, else the state before the change. */
  files: string[];
  /** Files left as the interrupted change left them. */
  failed: string[];
  /** `refused`: the path that no restore may write, which the record named. */
  refusedPath: string | null;
  /** Where the refused or unreadable record now lies. */
  keptAside: string | null;
  /** The backup that keeps the files as they stood: a set-aside or waiting restore's safety backup,
   * or the files an apply had written, kept before its change was taken back whole. */
  safetyBackup: string | null;
  /** `finished`: what the restore left out of a file and named, as the program says it. */
  warnings: string[];
  /** `refused`, `unreadable` and `notChecked`: why, as the program says it; `waits`: the Codex home. */
  reason?: string | null;
}

/** The answer of `apply_client_configs`. */
export interface ApplyReport {
  writtenFiles: string[];
  clientIds: string[];
  changes: unknown[];
  safetyBackupDir: string | null;
  rollbackNote: string | null;
  message: string;
  /** Every file already held the configuration: nothing was written nor backed up. */
  unchanged: boolean;
}

/** The answer of `inspect_working_directory`. */
export interface DirectoryInspection {
  exists: boolean;
  isDirectory: boolean;
  writable: boolean;
  empty: boolean;
  parentExists: boolean;
}

export interface ComputerUsePath {
  source: string;
  path: string;
  exists: boolean;
}

/** The answer of `reset_codex_environment`. */
export interface CodexResetReport {
  backupId: string;
  changedFiles: string[];
  clearedRouteVariables: string[];
  machineRouteVariables: string[];
  computerUsePaths: ComputerUsePath[];
  warnings: string[];
}

/** The answer of `undo_codex_environment_reset`. */
export interface CodexUndoReport {
  restoredFiles: string[];
  restoredRouteVariables: string[];
  warnings: string[];
}

/** What a backup restore put back, and what it left out (each a sentence naming the file and why). */
export interface BackupRestore {
  /** Every path written or removed, whole or in part. */
  files: string[];
  /** Those put back only in part, home folder as "~"; the warnings say what was left out. */
  partialFiles: string[];
  warnings: string[];
}

/** What the official sign-in restore did, client ids in processing order. */
export interface OfficialLoginRestore {
  /** Clients whose own backup was put back (after a safety backup of their files). */
  restored: string[];
  /** Clients whose relay settings were removed (after a backup of their files). */
  cleaned: string[];
  /** Clients with nothing of the relay's to remove. */
  kept: string[];
  /** The message of every step that failed. */
  warnings: string[];
}

/** The answer of `cleanup_duplicate_user_install`. */
export interface DuplicateInstallReport {
  duplicateUserInstall: boolean;
  installs: string[];
  removable: string[];
  message: string;
  /** Each client found, with its own install folders, first the one found first. */
  clients: { clientId: string; installs: string[] }[];
}

export interface LaunchPlan {
  toolId: string;
  toolName: string;
  command: string;
  cli: boolean;
  canLaunch: boolean;
  defaultWorkingDirectory: string;
  pathSeparator: string;
  executable: string | null;
}

export interface LaunchResult {
  started: boolean;
  toolId: string;
  workingDirectory: string;
}

export interface ActionPlan {
  toolId: string;
  toolName: string;
  action: string;
  command: string;
  canExecute: boolean;
  requiresNodeInstall: boolean;
  externalUrl: string | null;
  /** The installed and the required Node.js version when the install needs a newer one. */
  nodeUpgrade: NodeUpgrade | null;
  uninstall: unknown;
  warnings: string[];
}

export interface NodeUpgrade {
  current: string;
  required: string;
}

export interface ActionResult {
  success: boolean;
  toolId: string;
  action: string;
  message: string;
  /** The command's output; empty text when it gave none. */
  stdoutTail: string;
  stderrTail: string;
  removed: string[];
  warnings: string[];
}

/** The outcome of one redeemed code, as the relay reports it. */
export interface RedeemResult {
  message: string;
  /** "balance", "subscription", "concurrency" or another text (a balance credit). */
  type: string;
  value: number;
  /** Absent when the relay did not report it. */
  newBalance?: number;
  newConcurrency?: number;
}

export interface StudioBounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface UserSummary {
  id: number;
  email: string;
  username: string;
  balance: number;
  status: string;
  [member: string]: unknown;
}

/**
 * The signed-in session as the page keeps it. The back end's tokens are deliberately not carried:
 * the page never needs them, so they never sit in page memory.
 */
export interface Session {
  user: UserSummary;
  expiresAt?: string;
}

export interface PasswordLoginResult {
  authenticated: boolean;
  requires2fa: boolean;
  tempToken: string | null;
  userEmailMasked: string | null;
  session: Session | null;
}

export interface DesktopLoginStart {
  flowId: string;
  userCode: string;
  verificationUrl: string;
  expiresIn: number;
  pollInterval: number;
}

export interface DesktopLoginPoll {
  status: string;
  session: Session | null;
  message: string | null;
  pollInterval: number | null;
  retryable: boolean;
}

export interface KeyGroup {
  id: number;
  name: string;
  description: string | null;
  platform: string;
  rateMultiplier: number;
  userRateMultiplier?: number;
}

/** The fields `create_api_key` reads; `update_api_key` reads the same with `id`. */
export interface KeyRequest {
  name: string;
  groupId: number;
  platform: string;
  customKey: string | null;
  ipWhitelist: string[];
  ipBlacklist: string[];
  quota: number | null;
  expiresAt: string | null;
  expiresInDays: number | null;
  rateLimit5h: number | null;
  rateLimit1d: number | null;
  rateLimit7d: number | null;
}

export interface KeyUpdateRequest extends KeyRequest {
  id: number;
}

export interface BackupSummary {
  id: string;
  clientId: string;
  createdAt: string;
  fileCount: number;
  /** For a restore's safety backup: the backup that restore put back ("" when unknown). */
  restoreOf?: string;
}

export type ClaudeDesktopSlot = 'sonnet' | 'opus' | 'haiku' | 'fable';

/** A model id per Claude Desktop slot and, optionally, per 1M variant ("sonnet1m", ...). */
export interface ClaudeDesktopModels {
  sonnet?: string;
  opus?: string;
  haiku?: string;
  fable?: string;
  sonnet1m?: string;
  opus1m?: string;
  haiku1m?: string;
  fable1m?: string;
  oneMillionContext?: boolean;
}

export interface AgentModelDirectoryItem {
  modelId: string;
  displayName: string;
  releaseDate: string;
  supportedProtocols: string[];
  capabilities: Record<string, string>;
  capabilitySources: Record<string, string>;
  metadataSource: string;
  configurationProtocol: string;
  claudeDesktopSlot: string;
  maxOutputTokens: number | null;
  configurable: boolean;
  reasons: string[];
  recommended: boolean;
}

export interface BridgeInfo {
  protocol: string;
  running: boolean;
  port: number | null;
  notice: string | null;
}

export interface AgentModelDirectory {
  clientId: string;
  groupId: number;
  models: AgentModelDirectoryItem[];
  missingClaudeDesktopSlots: string[];
  claudeDesktopModels?: ClaudeDesktopModels;
  localBridge?: BridgeInfo;
  model?: string;
}

export interface LocalBridgeStatus {
  running: boolean;
  routeCount: number;
  port?: number | null;
  error?: string | null;
}

export interface ConnectionTestResult {
  model: string;
  protocol: string;
  status: number;
  elapsedMs: number;
}

/** The model sync's settings and the result of its last cycle. */
export interface ModelSyncStatus {
  enabled: boolean;
  pinnedSlots: string[];
  intervalMinutes: number;
  lastChecked: string | null;
  lastUpdated: string | null;
  state: string;
  message: string;
  changes: string[];
}
