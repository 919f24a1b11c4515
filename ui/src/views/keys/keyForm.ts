// The key editor's form: how a key fills it, the checks before sending, and the request it becomes.
import type { KeyGroup, KeyRecord, KeyRequest } from '../../api/types';
import type { DictionaryKey } from '../../i18n';

export interface KeyForm {
  name: string;
  groupId: number | null;
  useCustomKey: boolean;
  customKey: string;
  enableIpRestriction: boolean;
  ipWhitelist: string;
  ipBlacklist: string;
  quota: string;
  enableRateLimit: boolean;
  rateLimit5h: string;
  rateLimit1d: string;
  rateLimit7d: string;
  enableExpiration: boolean;
  /** Local date and minute, as a datetime-local field holds it. */
  expiresAt: string;
}

export type KeyEditorMode = 'create' | 'edit';

export const emptyKeyForm: Readonly<KeyForm> = {
  name: '',
  groupId: null,
  useCustomKey: false,
  customKey: '',
  enableIpRestriction: false,
  ipWhitelist: '',
  ipBlacklist: '',
  quota: '',
  enableRateLimit: false,
  rateLimit5h: '',
  rateLimit1d: '',
  rateLimit7d: '',
  enableExpiration: false,
  expiresAt: '',
};

const dayMs = 86_400_000;

/** An instant shown in local time, cut to the minute ("2030-01-31T09:30"); blank when invalid. */
export function toLocalDateTimeInput(instant: string | null): string {
  if (!instant) return '';
  const date = new Date(instant);
  if (Number.isNaN(date.getTime())) return '';
  return new Date(date.getTime() - date.getTimezoneOffset() * 60_000).toISOString().slice(0, 16);
}

/** A local date-time as an ISO 8601 UTC instant with milliseconds; null when blank or invalid. */
export function fromLocalDateTimeInput(local: string): string | null {
  if (local.trim() === '') return null;
  const date = new Date(local);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

/** Whole days from now to the instant, rounded up, at least one. */
export function daysUntil(instant: string, now: number): number {
  return Math.max(1, Math.ceil((new Date(instant).getTime() - now) / dayMs));
}

/** A typed number; blank or not a finite number gives null. */
export function numberOrNull(typed: string): number | null {
  if (typed.trim() === '') return null;
  const number = Number(typed);
  return Number.isFinite(number) ? number : null;
}

/** One entry per non-empty line, trimmed. */
export function lineList(typed: string): string[] {
  return typed
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

const limitText = (value: number | null) => (value === null ? '' : String(value));
const hasLimit = (value: number | null) => value !== null && value !== 0;

/** The group a key belongs to: its id, else the group of the same name, else none. */
export function groupIdOfKey(key: Pick<KeyRecord, 'groupId' | 'groupName'>, groups: readonly KeyGroup[]): number | null {
  if (key.groupId !== null) return key.groupId;
  return groups.find((group) => group.name === key.groupName)?.id ?? null;
}

export function formFromKey(key: KeyRecord, groups: readonly KeyGroup[]): KeyForm {
  return {
    ...emptyKeyForm,
    name: key.name,
    groupId: groupIdOfKey(key, groups),
    quota: key.quota !== 0 ? String(key.quota) : '',
    enableRateLimit: hasLimit(key.rateLimit5h) || hasLimit(key.rateLimit1d) || hasLimit(key.rateLimit7d),
    rateLimit5h: limitText(key.rateLimit5h),
    rateLimit1d: limitText(key.rateLimit1d),
    rateLimit7d: limitText(key.rateLimit7d),
    enableExpiration: Boolean(key.expiresAt),
    expiresAt: toLocalDateTimeInput(key.expiresAt),
    enableIpRestriction: key.ipWhitelist.length > 0 || key.ipBlacklist.length > 0,
    ipWhitelist: key.ipWhitelist.join('\n'),
    ipBlacklist: key.ipBlacklist.join('\n'),
  };
}

export interface KeyFormProblem {
  message: DictionaryKey;
  /** The dictionary key of the field a "required" message names. */
  field?: DictionaryKey;
}

const customKeyShape = /^[A-Za-z0-9_-]{16,}$/;

/** The first failed check of the form, or null; the relay's own checks come after these. */
export function keyFormProblem(form: KeyForm, selectableGroups: readonly KeyGroup[]): KeyFormProblem | null {
  if (form.name.trim() === '') return { message: 'fieldRequired', field: 'keyName' };
  if (!selectableGroups.some((group) => group.id === form.groupId)) return { message: 'chooseGroup' };
  if (form.useCustomKey) {
    const custom = form.customKey.trim();
    if (custom === '') return { message: 'fieldRequired', field: 'customKey' };
    if (!customKeyShape.test(custom)) return { message: 'customKeyInvalid' };
  }
  return null;
}

/** The request `create_api_key` reads (with `id` added, `update_api_key`). */
export function buildKeyRequest(form: KeyForm, group: KeyGroup, now: number): KeyRequest {
  const expiresAt = form.enableExpiration ? fromLocalDateTimeInput(form.expiresAt) : null;
  return {
    name: form.name.trim(),
    groupId: group.id,
    platform: group.platform,
    customKey: form.useCustomKey ? form.customKey.trim() : null,
    ipWhitelist: form.enableIpRestriction ? lineList(form.ipWhitelist) : [],
    ipBlacklist: form.enableIpRestriction ? lineList(form.ipBlacklist) : [],
    quota: numberOrNull(form.quota),
    expiresAt,
    expiresInDays: expiresAt ? daysUntil(expiresAt, now) : null,
    rateLimit5h: form.enableRateLimit ? numberOrNull(form.rateLimit5h) : null,
    rateLimit1d: form.enableRateLimit ? numberOrNull(form.rateLimit1d) : null,
    rateLimit7d: form.enableRateLimit ? numberOrNull(form.rateLimit7d) : null,
  };
}
