// Pure rules of the overview's quick-configure dialog: which key it starts with, when a loaded
// model directory still belongs to the form, and when the form may be applied.
import { claudeDesktopId } from '../../api/clients';
import type { AgentModelDirectory, ClaudeDesktopModels, ClientRecord, KeyRecord } from '../../api/types';
import { isKeyUsable, keyLabel } from '../keys/keyRules';
import { areClaudeDesktopSlotsComplete, claudeDesktopSlots, isSelectableAgentModel } from '../agents/agentModelRules';

export interface QuickConfigForm {
  clientId: string;
  keyId: number | null;
  /** Codex: the chosen model. Claude Desktop: the configured model, carried over and never sent. */
  model: string;
  claudeDesktopModels: ClaudeDesktopModels;
}

export function configuredKeyId(client: ClientRecord): number | null {
  return client.configuredKeyId ?? null;
}

/** The masked text of the configured key, as the client's configuration holds it. */
export function configuredMaskedKey(client: ClientRecord): string {
  return client.configuredKey ?? '';
}

/** The key a dialog opens with; null when none fits. */
export function initialKeyId(client: ClientRecord, keys: readonly KeyRecord[]): number | null {
  const usable = keys.filter(isKeyUsable);
  if (!client.configured) return usable[0]?.id ?? null;
  const wantedId = configuredKeyId(client);
  if (wantedId !== null) return usable.find((key) => key.id === wantedId)?.id ?? null;
  const masked = configuredMaskedKey(client);
  if (masked === '') return null;
  return usable.find((key) => key.maskedKey === masked)?.id ?? null;
}

function configuredSlots(client: ClientRecord): ClaudeDesktopModels {
  const slots = client.claudeDesktopModels;
  if (!client.configured || !slots) return { oneMillionContext: false };
  return { ...slots, oneMillionContext: slots.oneMillionContext === true };
}

export function initialForm(client: ClientRecord, keys: readonly KeyRecord[]): QuickConfigForm {
  return {
    clientId: client.id,
    keyId: initialKeyId(client, keys),
    model: client.configured ? (client.model ?? '') : '',
    claudeDesktopModels: configuredSlots(client),
  };
}

/** A loaded directory is shown only while the identity it was loaded for is still the current one. */
export function directoryIdentity(form: QuickConfigForm, key: KeyRecord | null, generation: number): string {
  const group = key && isKeyUsable(key) ? String(key.groupId ?? '') : '';
  return `${form.clientId}:${form.keyId ?? ''}:${group}:${generation}`;
}

/** True when the answer belongs to the form's client and, when the key has one, to its group. */
export function isDirectoryForForm(directory: AgentModelDirectory, clientId: string, key: KeyRecord | null): boolean {
  if (directory.clientId !== clientId) return false;
  if (key && key.groupId !== null && key.groupId !== undefined && directory.groupId !== key.groupId) return false;
  return true;
}

/** The slots that an apply would write: the form's choices, with the directory's where the form has none. */
export function effectiveSlots(directory: AgentModelDirectory | null, form: QuickConfigForm): ClaudeDesktopModels | null {
  if (!directory) return null;
  if (directory.localBridge) return form.claudeDesktopModels;
  const fromDirectory = directory.claudeDesktopModels ?? {};
  const slots: ClaudeDesktopModels = { oneMillionContext: false };
  for (const slot of claudeDesktopSlots) {
    slots[slot] = form.claudeDesktopModels[slot] || fromDirectory[slot] || '';
  }
  return slots;
}

export function modelOfInterest(directory: AgentModelDirectory | null, form: QuickConfigForm): string {
  if (form.clientId === claudeDesktopId) return effectiveSlots(directory, form)?.sonnet ?? '';
  return form.model;
}

export interface ApplyConditions {
  form: QuickConfigForm;
  key: KeyRecord | null;
  directory: AgentModelDirectory | null;
  keysLoading: boolean;
  refreshing: boolean;
  directoryLoading: boolean;
  refreshFailed: boolean;
}

export function canApplyQuickConfig(conditions: ApplyConditions): boolean {
  const { form, key, directory } = conditions;
  if (!key || !isKeyUsable(key) || !directory) return false;
  if (conditions.keysLoading || conditions.refreshing || conditions.directoryLoading || conditions.refreshFailed) return false;
  if (form.clientId === claudeDesktopId) return areClaudeDesktopSlotsComplete(directory, form.claudeDesktopModels);
  const model = form.model.trim();
  return model !== '' && directory.models.some((entry) => entry.modelId === model && isSelectableAgentModel(form.clientId, entry));
}

/** The configured key as the dialog names it: from the key list when known, else what the client says. */
export function currentKeyLabel(client: ClientRecord, keys: readonly KeyRecord[]): string {
  const id = configuredKeyId(client);
  const known = id === null ? undefined : keys.find((key) => key.id === id);
  if (known) return keyLabel(known);
  const masked = configuredMaskedKey(client);
  if (masked !== '') return masked;
  if (id !== null) return `#${id}`;
  return '—';
}
