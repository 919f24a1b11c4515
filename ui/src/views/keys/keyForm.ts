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
  /**
   * A new key: the local date alone ("2030-01-31"), since the relay keeps a new key for whole days.
   * An edited key: the local date and minute ("2030-01-31T09:30"), the instant the update sends.
   */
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

const localDateOnly = /^(\d{4})-(\d{2})-(\d{2})$/;

/**
 * A local date-time, or a local date (its midnight), as an ISO 8601 UTC instant with
 * milliseconds; null when blank or invalid.
 */
export function fromLocalDateTimeInput(local: string): string | null {
  if (local.trim() === '') return null;
  const day = localDateOnly.exec(local.trim());
  // The parser takes a date alone as midnight in UTC; the field means local midnight.
  const date = day ? new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])) : new Date(local);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

/** The local date of an instant as a date field holds it ("2030-01-31"). */
export function toLocalDateInput(instant: number): string {
  const date = new Date(instant);
  const pad = (value: number) => String(value).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** The first date a new key may expire on: the relay keeps a key at least one whole day. */
export function earliestExpiryDate(now: number): string {
  return toLocalDateInput(now + dayMs);
}

/** Whole days from now to the instant, rounded up, at least one. */
export function daysUntil(instant: string, now: number): number {
  return Math.max(1, Math.ceil((new Date(instant).getTime() - now) / dayMs));
}

/**
 * When a key created now with the form's expiry stops working: the relay counts the whole days
 * it is sent from the moment it creates the key. Null without a usable expiry.
 */
export function createdKeyExpiry(form: KeyForm, now: number): number | null {
  if (!form.enableExpiration) return null;
  const instant = fromLocalDateTimeInput(form.expiresAt);
  if (instant === null || new Date(instant).getTime() <= now) return null;
  return now + daysUntil(instant, now) * dayMs;
}

/** A typed number; blank or not a finite number gives null. */
export function numberOrNull(typed: string): number | null {
  if (typed.trim() === '') return null;
  const number = Number(typed);
  return Number.isFinite(number) ? number : null;
}

/** Digits with an optional decimal point: no sign, no exponent, no grouping. */
const plainAmount = /^(\d+(\.\d*)?|\.\d+)$/;
const commaDecimalAmount = /^\d*,\d+$/;

/** Why a typed amount cannot be sent; null when it is blank or a plain amount of 0 or more. */
export function amountProblem(typed: string): { message: DictionaryKey; params?: Record<string, string> } | null {
  const text = typed.trim();
  if (text === '' || plainAmount.test(text)) return null;
  // "10,50" may be a decimal comma or a thousands separator: ask rather than guess.
  if (commaDecimalAmount.test(text)) return { message: 'amountDecimalComma', params: { suggestion: text.replace(',', '.') } };
  if (/^-\s*(\d+(\.\d*)?|\.\d+)$/.test(text)) return { message: 'amountNegative' };
  return { message: 'amountNotNumber' };
}

const ipv4Part = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)';
const ipv4Address = new RegExp(`^${ipv4Part}(\\.${ipv4Part}){3}$`);

function isIpv6Address(text: string): boolean {
  if (!/^[0-9A-Fa-f:.]+$/.test(text) || !text.includes(':')) return false;
  try {
    new URL(`http://[${text}]/`);
    return true;
  } catch {
    return false;
  }
}

/** An IPv4 or IPv6 address, alone or as a CIDR range ("10.0.0.0/8", "2001:db8::/32"). */
export function isIpOrCidr(entry: string): boolean {
  const [address, prefix, extra] = entry.split('/');
  if (extra !== undefined) return false;
  const v4 = ipv4Address.test(address);
  if (!v4 && !isIpv6Address(address)) return false;
  if (prefix === undefined) return true;
  if (!/^\d{1,3}$/.test(prefix)) return false;
  return Number(prefix) <= (v4 ? 32 : 128);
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

/** The form fields a problem can be shown under. */
export type KeyFormTarget = 'name' | 'groupId' | 'customKey' | 'quota' | 'rateLimit5h' | 'rateLimit1d' | 'rateLimit7d' | 'expiresAt' | 'ipWhitelist' | 'ipBlacklist';

export interface KeyFormProblem {
  message: DictionaryKey;
  /** The dictionary key of the field a "required" message names. */
  field?: DictionaryKey;
  /** The field the message is shown under. */
  target?: KeyFormTarget;
  params?: Record<string, string>;
}

const customKeyShape = /^[A-Za-z0-9_-]{16,}$/;

function amountFieldProblem(form: KeyForm, target: 'quota' | 'rateLimit5h' | 'rateLimit1d' | 'rateLimit7d', field: DictionaryKey): KeyFormProblem | null {
  const found = amountProblem(form[target]);
  return found ? { message: found.message, field, target, params: found.params } : null;
}

function ipListProblem(form: KeyForm, target: 'ipWhitelist' | 'ipBlacklist'): KeyFormProblem | null {
  const wrong = lineList(form[target]).find((entry) => !isIpOrCidr(entry));
  return wrong === undefined ? null : { message: 'ipEntryInvalid', target, params: { entry: wrong } };
}

function expiryProblem(form: KeyForm, now: number, mode: KeyEditorMode): KeyFormProblem | null {
  const instant = fromLocalDateTimeInput(form.expiresAt);
  if (instant === null) return { message: mode === 'create' ? 'keyExpiryDateMissing' : 'keyExpiryMissing', target: 'expiresAt' };
  if (new Date(instant).getTime() > now) return null;
  // A date alone: today has begun, but is not past; the first whole day ends tomorrow.
  if (localDateOnly.test(form.expiresAt.trim()) && form.expiresAt.trim() === toLocalDateInput(now)) {
    return { message: 'keyExpiryDateTooSoon', target: 'expiresAt' };
  }
  return { message: 'keyExpiryPast', target: 'expiresAt' };
}

/**
 * The first failed check of the form, or null; the relay's own checks come after these. Nothing
 * the user typed is sent as something else: a limit that is not a plain amount stops here.
 * `namedByRelay` false: the edited key has no name at the relay, so an empty name is no fault.
 */
export function keyFormProblem(
  form: KeyForm,
  selectableGroups: readonly KeyGroup[],
  now: number = Date.now(),
  mode: KeyEditorMode = 'edit',
  namedByRelay = true,
): KeyFormProblem | null {
  // A key the relay keeps without a name may be saved without one: the name is left as it is.
  const nameMayStayEmpty = mode === 'edit' && !namedByRelay;
  if (form.name.trim() === '' && !nameMayStayEmpty) return { message: 'fieldRequired', field: 'keyName', target: 'name' };
  if (!selectableGroups.some((group) => group.id === form.groupId)) return { message: 'chooseGroup', target: 'groupId' };
  if (form.useCustomKey) {
    const custom = form.customKey.trim();
    if (custom === '') return { message: 'fieldRequired', field: 'customKey', target: 'customKey' };
    if (!customKeyShape.test(custom)) return { message: 'customKeyInvalid', target: 'customKey' };
  }
  if (form.enableIpRestriction) {
    const found = ipListProblem(form, 'ipWhitelist') ?? ipListProblem(form, 'ipBlacklist');
    if (found) return found;
  }
  const quota = amountFieldProblem(form, 'quota', 'keyQuotaLabel');
  if (quota) return quota;
  if (form.enableRateLimit) {
    const found =
      amountFieldProblem(form, 'rateLimit5h', 'rateLimit5h') ??
      amountFieldProblem(form, 'rateLimit1d', 'rateLimit1d') ??
      amountFieldProblem(form, 'rateLimit7d', 'rateLimit7d');
    if (found) return found;
  }
  if (form.enableExpiration) return expiryProblem(form, now, mode);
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
