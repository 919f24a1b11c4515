import { claudeDesktopId, clientRowOf, codexDesktopId } from './clients';
import { backendMessageTexts } from '../i18n/dictionaries/backendMessages';
import type {
  ActionPlan,
  ActionResult,
  CheckedPreview,
  ClientConnectivity,
  ClientRecord,
  ClientVersion,
  ClientWriteRecovery,
  ImportModel,
  JsonObject,
  KeyRecord,
  LaunchPlan,
  LaunchResult,
  PreviewFile,
} from './types';
import { normalizeClaudeDesktopModels } from './catalogRecords';
import { asObject, isObject, nonEmptyText, present, text, textItems, textOrNull } from './jsonValues';

function pick<T>(record: JsonObject, member: string, fallback: T): T {
  return present(record[member]) ? (record[member] as T) : fallback;
}

function pickNumber(record: JsonObject, member: string): number {
  return present(record[member]) ? Number(record[member]) : 0;
}

// ---------------------------------------------------------------------------------------------
// Keys

export function normalizeKeyRecord(reply: unknown): KeyRecord {
  const record = asObject(reply);
  const id = Number(record.id);
  const usable = record.usable !== false && pick(record, 'status', 'active') === 'active';
  return {
    id,
    groupId: pick(record, 'groupId', null),
    name: pick(record, 'name', `API Key #${id}`),
    maskedKey: pick(record, 'maskedKey', ''),
    status: pick(record, 'status', usable ? 'active' : 'inactive'),
    groupName: pick(record, 'groupName', ''),
    compatibleClientIds: pick(record, 'compatibleClientIds', []),
    platform: pick(record, 'platform', ''),
    quota: pickNumber(record, 'quota'),
    quotaUsed: pickNumber(record, 'quotaUsed'),
    totalActualCost: pickNumber(record, 'totalActualCost'),
    usable,
    expiresAt: pick(record, 'expiresAt', null),
    lastUsedAt: pick(record, 'lastUsedAt', null),
    createdAt: pick(record, 'createdAt', null),
    rateLimit5h: pick(record, 'rateLimit5h', null),
    rateLimit1d: pick(record, 'rateLimit1d', null),
    rateLimit7d: pick(record, 'rateLimit7d', null),
    ipWhitelist: pick(record, 'ipWhitelist', []),
    ipBlacklist: pick(record, 'ipBlacklist', []),
  };
}

/** The key list of a `sync_keys` reply: a bare list or an object holding `keys`. */
export function normalizeKeyList(reply: unknown): KeyRecord[] {
  const list = Array.isArray(reply) ? reply : asObject(reply).keys;
  return Array.isArray(list) ? list.map(normalizeKeyRecord) : [];
}

/** Import models: `model`, else `slug`, as the id; entries without an id are dropped. */
export function mapModelList(reply: unknown): ImportModel[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .map((element) => {
      const item = asObject(element);
      const id = item.model || item.slug || '';
      return { id: text(id), ownedBy: text(item.ownedBy || '') };
    })
    .filter((model) => model.id !== '');
}

// ---------------------------------------------------------------------------------------------
// Clients

export { desktopClientIds, isDesktopClientId } from './clients';

const codexIds = new Set([codexDesktopId, 'chatgpt-desktop', 'choix-desktop']);
const codexNames = new Set(['codex desktop', 'chatgpt desktop', 'choix desktop']);

function desktopIdentity(id: string): { id: string; name: string } {
  return { id, name: clientRowOf(id)?.name ?? id };
}

export function normalizeClientId(id: unknown, name: unknown): { id: string; name: string } {
  const idText = text(id);
  const nameText = text(name);
  const idKey = idText.trim().toLowerCase();
  const nameKey = nameText.trim().toLowerCase();
  if (codexIds.has(idKey) || codexNames.has(nameKey)) return desktopIdentity(codexDesktopId);
  if (idKey === claudeDesktopId) return desktopIdentity(claudeDesktopId);
  const trimmedName = nameText.trim();
  return { id: idText, name: trimmedName !== '' ? trimmedName : idText };
}

const textOrAbsent = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);
const flagOrAbsent = (value: unknown): boolean | undefined => (typeof value === 'boolean' ? value : undefined);

function keyIdOf(value: unknown): number | null {
  const id = Number(value);
  return present(value) && value !== '' && Number.isSafeInteger(id) && id > 0 ? id : null;
}

function normalizeConnectivity(value: unknown): ClientConnectivity | null {
  if (!isObject(value)) return null;
  const connectivity: ClientConnectivity = { state: text(value.state) };
  if (nonEmptyText(value.baseUrl)) connectivity.baseUrl = value.baseUrl;
  return connectivity;
}

export function normalizeDetectedClient(reply: unknown): ClientRecord {
  const record = asObject(reply);
  const client: ClientRecord = {
    ...normalizeClientId(record.id, record.name),
    path: textOrAbsent(record.path),
    configGroup: textOrAbsent(record.configGroup),
    installed: flagOrAbsent(record.installed),
    configured: flagOrAbsent(record.configured),
    configPath: textOrAbsent(record.configPath),
    canImport: flagOrAbsent(record.canImport),
    configuredKey: textOrNull(record.configuredKey),
    configuredKeyId: keyIdOf(record.configuredKeyId),
    model: textOrNull(record.model),
    claudeDesktopModels: isObject(record.claudeDesktopModels) ? normalizeClaudeDesktopModels(record.claudeDesktopModels) : null,
    connectivity: normalizeConnectivity(record.connectivity),
    configuredBaseUrl: nonEmptyText(record.configuredBaseUrl) ? record.configuredBaseUrl : null,
    configuredForRelay: flagOrAbsent(record.configuredForRelay),
  };
  if (nonEmptyText(record.latestVersion)) client.version = { latest: record.latestVersion, updateAvailable: false };
  const warnings = textItems(record.warnings).filter((warning) => warning.trim() !== '');
  if (warnings.length > 0) client.warnings = warnings;
  return client;
}

export function normalizeDesktopVersion(reply: unknown): ClientRecord {
  const entry = asObject(reply);
  const { id, name } = normalizeClientId(entry.clientId, entry.name);
  const version: ClientVersion = { updateAvailable: Boolean(entry.updateAvailable ?? false) };
  if (present(entry.current)) version.current = String(entry.current);
  if (present(entry.latest)) version.latest = String(entry.latest);
  return {
    id,
    name,
    path: typeof entry.path === 'string' ? entry.path : '',
    configGroup: id.startsWith('codex') ? 'codex' : id.startsWith('claude') ? 'claude' : id,
    installed: flagOrAbsent(entry.installed),
    configured: false,
    canImport: entry.clientId !== 'node',
    version,
  };
}

function hasCurrentVersion(client: ClientRecord | null | undefined): boolean {
  return nonEmptyText(client?.version?.current);
}

export function mergeDesktopVersion(stored: ClientRecord | null | undefined, entry: ClientRecord): ClientRecord {
  if (!stored) return entry;
  let version = entry.version;
  if (!hasCurrentVersion(entry)) version = stored.version ?? entry.version;
  return {
    ...stored,
    installed: Boolean(stored.installed) || Boolean(entry.installed),
    path: nonEmptyText(entry.path) ? entry.path : stored.path,
    version,
  };
}

/**
 * A detection that found the client but could not read its version must not wipe the version
 * read before, unless the client now lives somewhere else.
 */
export function keepKnownVersion(stored: ClientRecord | null | undefined, incoming: ClientRecord): ClientRecord {
  if (!incoming.installed) return incoming;
  if (hasCurrentVersion(incoming)) return incoming;
  if (!stored || !hasCurrentVersion(stored)) return incoming;
  if (nonEmptyText(stored.path) && nonEmptyText(incoming.path) && stored.path !== incoming.path) return incoming;
  return { ...incoming, version: stored.version };
}

// ---------------------------------------------------------------------------------------------
// Configuration preview and tools

// The command layer's own fixed message; the page shows it in the chosen language like a back-end one.
export const incompletePreviewMessage = backendMessageTexts['zh-CN'].wireIncompletePreview;

export function checkPreview(reply: unknown, requestedClientId: unknown): CheckedPreview {
  const record = asObject(reply);
  const files = record.files;
  if (!nonEmptyText(record.id) || record.clientId !== requestedClientId || !Array.isArray(files) || files.length === 0) {
    throw new Error(incompletePreviewMessage);
  }
  return {
    previewId: record.id,
    clientId: text(record.clientId),
    expiresAt: record.expiresAt,
    files: files.map((element) => {
      const file = asObject(element);
      const beforeHash = file.beforeHash;
      const mapped: PreviewFile = {
        path: text(file.path),
        exists: present(beforeHash),
        beforeHash: present(beforeHash) ? String(beforeHash) : '',
        changes: nonEmptyText(file.summary) ? [file.summary] : [],
      };
      if (Array.isArray(file.notes)) mapped.notes = textItems(file.notes);
      if (nonEmptyText(file.afterHash)) mapped.afterHash = file.afterHash;
      if (typeof file.oldContent === 'string') mapped.oldContent = file.oldContent;
      if (typeof file.newContent === 'string') mapped.newContent = file.newContent;
      return mapped;
    }),
  };
}

/** The `recovery` member of the client detection answer; null when there is none to tell. */
export function normalizeWriteRecovery(value: unknown): ClientWriteRecovery | null {
  const record = asObject(value);
  const operation = record.operation === 'restore' ? 'restore' : record.operation === 'apply' ? 'apply' : null;
  const outcome = record.outcome;
  const known =
    outcome === 'rolledBack' || outcome === 'finished' || outcome === 'incomplete' || outcome === 'refused' || outcome === 'waits';
  if (!(known && operation) && outcome !== 'unreadable' && outcome !== 'notChecked') return null;
  return {
    operation,
    outcome,
    files: textItems(record.files),
    failed: textItems(record.failed),
    warnings: textItems(record.warnings),
    refusedPath: nonEmptyText(record.refusedPath) ? record.refusedPath : null,
    reason: nonEmptyText(record.reason) ? record.reason : null,
    keptAside: nonEmptyText(record.keptAside) ? record.keptAside : null,
    safetyBackup: nonEmptyText(record.safetyBackup) ? record.safetyBackup : null,
  };
}

export function mapLaunchPlan(reply: unknown, toolId: string): LaunchPlan {
  const record = asObject(reply);
  const { id, name } = normalizeClientId(record.toolId, record.toolName);
  const executable = present(record.executable) && record.executable !== '' ? String(record.executable) : null;
  return {
    toolId: id,
    toolName: name,
    command: executable ?? String(toolId),
    cli: !String(toolId).endsWith('-desktop'),
    canLaunch: Boolean(record.installed),
    defaultWorkingDirectory: nonEmptyText(record.workingDirectory) ? record.workingDirectory : '',
    pathSeparator: '\\',
    executable,
  };
}

export function mapLaunchResult(reply: unknown, workingDirectory: unknown): LaunchResult {
  const record = asObject(reply);
  return { started: record.success === true, toolId: text(record.toolId), workingDirectory: present(workingDirectory) ? String(workingDirectory) : '' };
}

export function mapActionPlan(reply: unknown, toolId: string, action: string): ActionPlan {
  const record = asObject(reply);
  const normalized = normalizeClientId(String(toolId), present(record.toolName) ? String(record.toolName) : String(toolId));
  const command = present(record.commandPreview) ? String(record.commandPreview) : '';
  return {
    toolId: String(normalized.id),
    toolName: normalized.name,
    action: present(record.action) ? String(record.action) : action,
    command,
    canExecute: Boolean(present(record.canExecute) ? record.canExecute : command !== ''),
    requiresNodeInstall: Boolean(record.requiresNodeInstall ?? false),
    externalUrl: typeof record.externalUrl === 'string' ? record.externalUrl : null,
    nodeUpgrade: isObject(record.nodeUpgrade)
      ? { current: text(record.nodeUpgrade.current), required: text(record.nodeUpgrade.required) }
      : null,
    uninstall: record.uninstall ?? null,
    warnings: Array.isArray(record.warnings) ? record.warnings.map((warning) => String(warning)) : [],
  };
}

export function mapActionResult(reply: unknown): ActionResult {
  const record = asObject(reply);
  const output = record.output;
  return {
    success: record.success === true,
    toolId: text(record.toolId),
    action: text(record.action),
    message: nonEmptyText(output) ? output : `${text(record.toolId)} ${text(record.action)} completed.`,
    stdoutTail: typeof output === 'string' ? output : '',
    stderrTail: '',
    removed: [],
    warnings: [],
  };
}
