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
  configuredKey?: unknown;
  configuredKeyId?: unknown;
  model?: unknown;
  claudeDesktopModels?: unknown;
  connectivity?: unknown;
  version?: ClientVersion;
}

export interface ImportModel {
  id: string;
  ownedBy: string;
}

export interface PreparedImport {
  keyId: unknown;
  stage: unknown;
  clientIds: unknown;
  ready: unknown;
  models: ImportModel[];
}

export interface PreviewFile {
  path: string;
  exists: boolean;
  beforeHash: string;
  changes: string[];
}

export interface CheckedPreview {
  previewId: string;
  clientId: string;
  expiresAt: unknown;
  files: PreviewFile[];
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
  started: unknown;
  toolId: unknown;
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
  nodeUpgrade: unknown;
  uninstall: unknown;
  warnings: string[];
}

export interface ActionResult {
  success: unknown;
  toolId: unknown;
  action: unknown;
  message: string;
  stdoutTail: unknown;
  stderrTail: string;
  removed: string[];
  warnings: string[];
}

export interface AgentModelDirectory {
  clientId: string;
  groupId: number;
  models: unknown[];
  missingClaudeDesktopSlots: string[];
  [member: string]: unknown;
}

export interface LocalBridgeStatus {
  running: boolean;
  routeCount: number;
  [member: string]: unknown;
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

export interface Session {
  user: UserSummary;
  expiresAt?: string;
  [member: string]: unknown;
}
