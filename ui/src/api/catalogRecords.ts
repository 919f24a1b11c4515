// Normalisers of the key-group, agent-directory, local-bridge and update-target replies.
import { asObject, finiteOr, isObject, present, text, textList, textMap, textOrNull } from './jsonValues';
import type {
  AgentModelDirectory,
  AgentModelDirectoryItem,
  BridgeInfo,
  ClaudeDesktopModels,
  ConnectionTestResult,
  KeyGroup,
  LocalBridgeStatus,
} from './types';

export function normalizeKeyGroup(reply: unknown): KeyGroup {
  const record = asObject(reply);
  const group: KeyGroup = {
    id: finiteOr(record.id, 0),
    name: text(record.name),
    description: present(record.description) ? text(record.description) : null,
    platform: text(record.platform),
    rateMultiplier: finiteOr(record.rateMultiplier, Number.NaN),
  };
  const own = finiteOr(record.userRateMultiplier, null);
  if (own !== null) group.userRateMultiplier = own;
  return group;
}

export function normalizeKeyGroups(reply: unknown): KeyGroup[] {
  return Array.isArray(reply) ? reply.map(normalizeKeyGroup) : [];
}

export function normalizeDirectoryItem(reply: unknown): AgentModelDirectoryItem {
  const record = asObject(reply);
  return {
    modelId: text(record.modelId),
    displayName: text(record.displayName),
    releaseDate: text(record.releaseDate),
    supportedProtocols: textList(record.supportedProtocols),
    capabilities: textMap(record.capabilities),
    capabilitySources: textMap(record.capabilitySources),
    metadataSource: text(record.metadataSource),
    configurationProtocol: text(record.configurationProtocol),
    claudeDesktopSlot: text(record.claudeDesktopSlot),
    maxOutputTokens: finiteOr(record.maxOutputTokens, null),
    configurable: record.configurable === true,
    reasons: textList(record.reasons),
    recommended: record.recommended === true,
  };
}

const assignmentMembers = ['sonnet', 'opus', 'haiku', 'fable', 'sonnet1m', 'opus1m', 'haiku1m', 'fable1m'] as const;

export function normalizeClaudeDesktopModels(reply: unknown): ClaudeDesktopModels {
  const record = asObject(reply);
  const models: ClaudeDesktopModels = {};
  for (const member of assignmentMembers) if (typeof record[member] === 'string') models[member] = record[member];
  if (typeof record.oneMillionContext === 'boolean') models.oneMillionContext = record.oneMillionContext;
  return models;
}

function normalizeBridgeInfo(reply: unknown): BridgeInfo {
  const record = asObject(reply);
  return {
    protocol: text(record.protocol),
    running: record.running === true,
    port: finiteOr(record.port, null),
    notice: textOrNull(record.notice),
  };
}

/** A directory for the asked client; members the reply lacks take the empty value. */
export function normalizeAgentDirectory(reply: unknown, askedClientId: string): AgentModelDirectory {
  const record = asObject(reply);
  const directory: AgentModelDirectory = {
    clientId: present(record.clientId) ? text(record.clientId) : askedClientId,
    groupId: finiteOr(record.groupId, 0),
    models: Array.isArray(record.models) ? record.models.map(normalizeDirectoryItem) : [],
    missingClaudeDesktopSlots: textList(record.missingClaudeDesktopSlots),
  };
  if (isObject(record.claudeDesktopModels)) directory.claudeDesktopModels = normalizeClaudeDesktopModels(record.claudeDesktopModels);
  if (isObject(record.localBridge)) directory.localBridge = normalizeBridgeInfo(record.localBridge);
  if (typeof record.model === 'string') directory.model = record.model;
  return directory;
}

export function normalizeBridgeStatus(reply: unknown): LocalBridgeStatus {
  const record = asObject(reply);
  return {
    running: record.running === true,
    routeCount: finiteOr(record.routeCount, 0),
    port: finiteOr(record.port, null),
    error: present(record.error) ? text(record.error) : null,
  };
}

export function normalizeConnectionTest(reply: unknown): ConnectionTestResult {
  const record = asObject(reply);
  return {
    model: text(record.model),
    protocol: text(record.protocol),
    status: finiteOr(record.status, 0),
    elapsedMs: finiteOr(record.elapsedMs, 0),
  };
}

/** The installer kind of an `application_update_target` reply: a text, else `bundleType`, else `target`. */
export function updateTargetOf(reply: unknown): string {
  if (typeof reply === 'string') return reply.trim();
  const record = asObject(reply);
  const bundle = typeof record.bundleType === 'string' ? record.bundleType.trim() : '';
  if (bundle) return bundle;
  return typeof record.target === 'string' ? record.target.trim() : '';
}

/**
 * Whether this build can update itself: false only where the back end says `supported` false (no
 * update feed or signing key, or a program file it cannot replace).
 */
export function updateSupportedOf(reply: unknown): boolean {
  return asObject(reply).supported !== false;
}
