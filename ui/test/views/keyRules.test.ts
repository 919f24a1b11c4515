import { describe, expect, it } from 'vitest';
import type { KeyGroup, KeyRecord } from '../../src/api/types';
import { filterKeys } from '../../src/views/keys/ApiKeysView';
import { groupFamily } from '../../src/views/keys/groups/platformFamilies';
import { popupPlacement } from '../../src/views/keys/groups/popupPlacement';
import {
  buildKeyRequest,
  createdKeyExpiry,
  earliestExpiryDate,
  emptyKeyForm,
  formFromKey,
  isIpOrCidr,
  keyFormProblem,
  toLocalDateInput,
  toLocalDateTimeInput,
  type KeyForm,
} from '../../src/views/keys/keyForm';
import { isKeyUsable, keyUsagePercent } from '../../src/views/keys/keyRules';
import { previewFixtures } from '../../src/preview/fixtures';

const groups: KeyGroup[] = [
  { id: 1, name: 'Default', description: null, platform: 'openai', rateMultiplier: 1 },
  { id: 3, name: 'Claude Max', description: null, platform: 'anthropic', rateMultiplier: 2 },
];
const form = (fields: Partial<KeyForm>): KeyForm => ({ ...emptyKeyForm, name: 'k', groupId: 1, ...fields });
const now = Date.parse('2030-01-01T00:00:00Z');

describe('key editor checks', () => {
  it.each([
    ['a blank name', form({ name: '   ' }), { message: 'fieldRequired', field: 'keyName', target: 'name' }],
    ['no group', form({ groupId: null }), { message: 'chooseGroup', target: 'groupId' }],
    ['a group outside the selectable ones', form({ groupId: 3 }), { message: 'chooseGroup', target: 'groupId' }],
    ['a blank custom key', form({ useCustomKey: true, customKey: '  ' }), { message: 'fieldRequired', field: 'customKey', target: 'customKey' }],
    ['a custom key of 15 characters', form({ useCustomKey: true, customKey: 'abcdefghijklmno' }), { message: 'customKeyInvalid', target: 'customKey' }],
    ['a custom key of 16 holding a dot', form({ useCustomKey: true, customKey: 'abcdefghijklmn.p' }), { message: 'customKeyInvalid', target: 'customKey' }],
    ['a custom key of 16 letters and digits', form({ useCustomKey: true, customKey: ' abcdefgh12345678 ' }), null],
    ['a custom key typed but switched off', form({ useCustomKey: false, customKey: 'x' }), null],
    ['a negative quota', form({ quota: '-5' }), { message: 'amountNegative', field: 'keyQuotaLabel', target: 'quota' }],
    ['a quota of "-5abc"', form({ quota: '-5abc' }), { message: 'amountNotNumber', field: 'keyQuotaLabel', target: 'quota' }],
    ['a quota with a decimal comma', form({ quota: '10,50' }), { message: 'amountDecimalComma', field: 'keyQuotaLabel', target: 'quota', params: { suggestion: '10.50' } }],
    ['a quota with thousands grouping', form({ quota: '1,000.5' }), { message: 'amountNotNumber', field: 'keyQuotaLabel', target: 'quota' }],
    ['a quota in exponent form', form({ quota: '1e3' }), { message: 'amountNotNumber', field: 'keyQuotaLabel', target: 'quota' }],
    ['a quota of " 10.50 "', form({ quota: ' 10.50 ' }), null],
    ['a quota of ".5"', form({ quota: '.5' }), null],
    ['a daily limit of "abc"', form({ enableRateLimit: true, rateLimit1d: 'abc' }), { message: 'amountNotNumber', field: 'rateLimit1d', target: 'rateLimit1d' }],
    ['a daily limit of "abc" switched off', form({ enableRateLimit: false, rateLimit1d: 'abc' }), null],
    ['an expiry in the past', form({ enableExpiration: true, expiresAt: toLocalDateTimeInput(new Date(now - 60_000).toISOString()) }), { message: 'keyExpiryPast', target: 'expiresAt' }],
    ['an expiry switched on but blank', form({ enableExpiration: true, expiresAt: '' }), { message: 'keyExpiryMissing', target: 'expiresAt' }],
    ['an expiry one minute ahead', form({ enableExpiration: true, expiresAt: toLocalDateTimeInput(new Date(now + 60_000).toISOString()) }), null],
    ['an allow-list entry that is no address', form({ enableIpRestriction: true, ipWhitelist: '1.2.3.4\nlocalhost' }), { message: 'ipEntryInvalid', target: 'ipWhitelist', params: { entry: 'localhost' } }],
    ['a deny-list range past /32', form({ enableIpRestriction: true, ipBlacklist: '10.0.0.0/33' }), { message: 'ipEntryInvalid', target: 'ipBlacklist', params: { entry: '10.0.0.0/33' } }],
    ['addresses and ranges of both kinds', form({ enableIpRestriction: true, ipWhitelist: '203.0.113.7\n10.0.0.0/8\n2001:db8::/32\n::1', ipBlacklist: '0.0.0.0/0' }), null],
    ['a wrong entry with the restriction off', form({ enableIpRestriction: false, ipWhitelist: 'nope' }), null],
  ])('%s', (_name, typed, expected) => {
    expect(keyFormProblem(typed, groups.slice(0, 1), now)).toEqual(expected);
  });

  // A key the relay lists without a name may keep none when edited; a new key, or a named one, needs a name.
  it.each<[string, 'create' | 'edit', boolean, ReturnType<typeof keyFormProblem>]>([
    ['an edit of a key the relay gave no name', 'edit', false, null],
    ['an edit of a named key', 'edit', true, { message: 'fieldRequired', field: 'keyName', target: 'name' }],
    ['a new key', 'create', false, { message: 'fieldRequired', field: 'keyName', target: 'name' }],
  ])('an empty name in %s', (_name, mode, namedByRelay, expected) => {
    expect(keyFormProblem(form({ name: '  ' }), groups.slice(0, 1), now, mode, namedByRelay)).toEqual(expected);
  });

  it.each([
    ['256.1.1.1', false],
    ['1.2.3', false],
    ['01.2.3.4', false],
    ['1.2.3.4/', false],
    ['1.2.3.4/8/8', false],
    ['fe80::1%eth0', false],
    ['2001:db8::/129', false],
    ['2001:db8::/128', true],
    ['::ffff:192.0.2.1', true],
  ])('%s is an address or range: %s', (entry, expected) => {
    expect(isIpOrCidr(entry)).toBe(expected);
  });
});

// A new key's expiry is a date: the relay keeps it whole days from the moment it creates it.
describe('a new key\'s expiry date', () => {
  const dayMs = 86_400_000;
  // A quarter to eight in the morning, local time, whatever the zone of the machine.
  const morning = new Date(2027, 1, 27, 7, 50).getTime();
  const dateAfter = (days: number) => toLocalDateInput(morning + days * dayMs + 3_600_000);
  const dated = (expiresAt: string) => form({ enableExpiration: true, expiresAt });

  it.each([
    ['tomorrow', 1, null],
    ['in three days', 3, null],
    ['today', 0, { message: 'keyExpiryDateTooSoon', target: 'expiresAt' }],
    ['yesterday', -1, { message: 'keyExpiryPast', target: 'expiresAt' }],
  ])('%s: %j', (_name, days, expected) => {
    expect(keyFormProblem(dated(dateAfter(days)), groups.slice(0, 1), morning, 'create')).toEqual(expected);
  });

  it('asks for a date, not a time, when none is chosen', () => {
    expect(keyFormProblem(dated(''), groups.slice(0, 1), morning, 'create')).toEqual({ message: 'keyExpiryDateMissing', target: 'expiresAt' });
  });

  it('offers tomorrow as the first date', () => {
    expect(earliestExpiryDate(morning)).toBe(dateAfter(1));
  });

  it.each([1, 3, 30])('a date %i day(s) ahead sends that many days and ends on that date at the time of creation', (days) => {
    const typed = dated(dateAfter(days));
    const request = buildKeyRequest(typed, groups[0], morning);
    expect(request.expiresInDays).toBe(days);
    const ends = createdKeyExpiry(typed, morning)!;
    expect(ends).toBe(morning + days * dayMs);
    expect(toLocalDateInput(ends)).toBe(dateAfter(days));
  });

  it('shows no expiry for today, a blank date or an expiry switched off', () => {
    expect(createdKeyExpiry(dated(dateAfter(0)), morning)).toBeNull();
    expect(createdKeyExpiry(dated(''), morning)).toBeNull();
    expect(createdKeyExpiry(form({ enableExpiration: false, expiresAt: dateAfter(2) }), morning)).toBeNull();
  });
});


describe('key request', () => {
  it.each([
    ['quota "abc"', { quota: 'abc' }, { quota: null }],
    ['quota "0"', { quota: '0' }, { quota: 0 }],
    ['quota "-5"', { quota: '-5' }, { quota: -5 }],
    ['IP lists with CR LF and blank lines', { enableIpRestriction: true, ipWhitelist: ' 1.2.3.4 \r\n\r\n5.6.7.8\n', ipBlacklist: '' }, { ipWhitelist: ['1.2.3.4', '5.6.7.8'], ipBlacklist: [] }],
    ['IP lists switched off', { enableIpRestriction: false, ipWhitelist: '1.2.3.4' }, { ipWhitelist: [], ipBlacklist: [] }],
    ['rate limits switched off', { enableRateLimit: false, rateLimit5h: '3' }, { rateLimit5h: null, rateLimit1d: null, rateLimit7d: null }],
    ['rate limits switched on', { enableRateLimit: true, rateLimit5h: '3', rateLimit1d: '', rateLimit7d: 'x' }, { rateLimit5h: 3, rateLimit1d: null, rateLimit7d: null }],
    ['expiry switched off', { enableExpiration: false, expiresAt: '2030-02-01T00:00' }, { expiresAt: null, expiresInDays: null }],
    ['an invalid expiry', { enableExpiration: true, expiresAt: 'soon' }, { expiresAt: null, expiresInDays: null }],
    ['a custom key, trimmed', { useCustomKey: true, customKey: ' abcdefgh12345678 ' }, { customKey: 'abcdefgh12345678' }],
  ])('%s', (_name, fields, expected) => {
    expect(buildKeyRequest(form(fields), groups[0], now)).toMatchObject(expected);
  });

  it.each([
    ['one minute ahead', 60_000, 1],
    ['36 hours ahead', 36 * 3_600_000, 2],
    ['exactly one day ahead', 86_400_000, 1],
    ['in the past', -86_400_000, 1],
  ])('an expiry %s sends %i day(s)', (_name, ahead, days) => {
    const local = toLocalDateTimeInput(new Date(now + ahead).toISOString());
    const request = buildKeyRequest(form({ enableExpiration: true, expiresAt: local }), groups[0], now);
    expect(request.expiresAt).toBe(new Date(now + ahead).toISOString());
    expect(request.expiresInDays).toBe(days);
  });

  it('carries the chosen group and its platform, never a description or usable flag', () => {
    const request = buildKeyRequest(form({ name: '  dev  ' }), groups[1], now);
    expect(request).toMatchObject({ name: 'dev', groupId: 3, platform: 'anthropic' });
    expect(Object.keys(request)).not.toContain('description');
    expect(Object.keys(request)).not.toContain('usable');
  });

  it('an edited key fills the form from its record', () => {
    const key: KeyRecord = {
      ...previewFixtures.demoKeys[0],
      groupId: null,
      groupName: 'Claude Max',
      quota: 0,
      rateLimit5h: 0,
      rateLimit1d: 4,
      rateLimit7d: null,
      expiresAt: 'not a date',
      ipWhitelist: [],
      ipBlacklist: ['9.9.9.9', '8.8.8.8'],
    };
    expect(formFromKey(key, groups)).toMatchObject({
      groupId: 3,
      quota: '',
      enableRateLimit: true,
      rateLimit5h: '0',
      rateLimit1d: '4',
      rateLimit7d: '',
      enableExpiration: true,
      expiresAt: '',
      enableIpRestriction: true,
      ipBlacklist: '9.9.9.9\n8.8.8.8',
    });
  });
});

describe('key list rules', () => {
  const key = (fields: Partial<KeyRecord>): KeyRecord => ({ ...previewFixtures.demoKeys[0], ...fields });

  it.each([
    ['an unlimited key', { quota: 0, quotaUsed: 50 }, 0],
    ['95 of 100', { quota: 100, quotaUsed: 95 }, 95],
    ['250 of 100', { quota: 100, quotaUsed: 250 }, 100],
    ['a third', { quota: 3, quotaUsed: 1 }, 33],
  ])('%s uses %i %%', (_name, fields, percent) => {
    expect(keyUsagePercent(key(fields))).toBe(percent);
  });

  it.each([
    [{ usable: true, status: 'active' }, true],
    [{ usable: true, status: 'disabled' }, false],
    [{ usable: false, status: 'active' }, false],
    [{ usable: true, status: 'active', expiresAt: '2021-01-01T00:00:00Z' }, false],
    [{ usable: true, status: 'active', expiresAt: '2999-01-01T00:00:00Z' }, true],
    [{ usable: true, status: 'active', expiresAt: 'not a date' }, true],
  ])('%j is usable: %s', (fields, usable) => {
    expect(isKeyUsable(key(fields))).toBe(usable);
  });

  it('searches name, masked key and group without regard to case, and filters groups by id or name', () => {
    const keys = [
      key({ id: 1, name: 'Alpha', maskedKey: 'sk-abcd', groupId: 1, groupName: 'Default' }),
      key({ id: 2, name: 'Beta', maskedKey: 'sk-wxyz', groupId: null, groupName: 'Claude Max' }),
    ];
    expect(filterKeys(keys, groups, 'all', ' ABCD ').map((item) => item.id)).toEqual([1]);
    expect(filterKeys(keys, groups, 'all', 'claude').map((item) => item.id)).toEqual([2]);
    expect(filterKeys(keys, groups, 3, '').map((item) => item.id)).toEqual([2]);
    expect(filterKeys(keys, groups, 1, 'beta')).toEqual([]);
  });
});

describe('key groups', () => {
  it.each([
    ['DeepSeek', 'domestic'],
    ['typesafe', 'other'],
    ['nobody-knows', 'other'],
    ['Video_API', 'video'],
    ['OpenAI', 'openai'],
  ])('%s belongs to %s', (platform, family) => {
    expect(groupFamily(platform)).toBe(family);
  });

  it.each([
    ['a trigger near the bottom opens upwards', { top: 570, bottom: 600, left: 100, width: 200 }, 960, 700, { bottom: 134, maxHeight: 320, width: 380, left: 100 }],
    ['a trigger near the top opens downwards', { top: 50, bottom: 80, left: 100, width: 200 }, 960, 700, { top: 84, maxHeight: 320 }],
    ['little room either way keeps the smallest height', { top: 60, bottom: 90, left: 10, width: 500 }, 960, 150, { top: 94, maxHeight: 76, left: 12, width: 500 }],
    ['a trigger at the right edge stays in the window', { top: 50, bottom: 80, left: 900, width: 50 }, 960, 700, { left: 568, width: 380 }],
    ['a narrow window limits the width', { top: 50, bottom: 80, left: 0, width: 50 }, 300, 700, { left: 12, width: 276 }],
  ])('%s', (_name, trigger, width, height, expected) => {
    expect(popupPlacement(trigger, width, height)).toMatchObject(expected);
  });
});
