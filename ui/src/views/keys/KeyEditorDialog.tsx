import { LoaderCircle, TriangleAlert } from 'lucide-react';
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import type { KeyGroup, KeyRecord, KeyRequest, KeyUpdateRequest } from '../../api/types';
import { Modal } from '../../components/Modal';
import { formatDateTimeToMinute, useI18n } from '../../i18n';
import { isUnnamedKey, keyDisplayName } from '../../api/keyNames';
import { ProviderCards } from './groups/GroupBadge';
import { GroupPicker } from './groups/GroupPicker';
import { familyOf, groupFamily, type KeyFamily } from './groups/platformFamilies';
import {
  buildKeyRequest,
  createdKeyExpiry,
  earliestExpiryDate,
  emptyKeyForm,
  formFromKey,
  keyFormProblem,
  type KeyEditorMode,
  type KeyForm,
  type KeyFormProblem,
  type KeyFormTarget,
} from './keyForm';

/** The usual prefix of the relay's keys, shown as the custom key's placeholder. */
const relayKeyPrefix = 'sk-';

/** The family a new key starts with: "openai" when the relay offers it, else that of the first group. */
function initialFamily(groups: readonly KeyGroup[]): KeyFamily {
  if (groups.some((group) => group.platform === 'openai')) return 'openai';
  return groups.length > 0 ? familyOf(groups[0].platform) : 'openai';
}

function Switch({ on, label, testId, disabled, onToggle }: { on: boolean; label: string; testId: string; disabled?: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={on ? 'vp-switch is-on' : 'vp-switch'}
      data-testid={testId}
      disabled={disabled}
      onClick={onToggle}
    />
  );
}

/** The time now, moved on every half minute while `ticking`: what a preview of "from now" needs. */
function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 30_000);
    return () => window.clearInterval(timer);
  }, [ticking]);
  return now;
}

function Section({ label, help, control, children }: { label: string; help: string; control?: ReactNode; children?: ReactNode }) {
  return (
    <section className="vp-key-section">
      <div className="vp-key-section-head">
        <div className="vp-stack vp-stack-tight">
          <span className="vp-key-label">{label}</span>
          <span className="vp-key-help">{help}</span>
        </div>
        {control}
      </div>
      {children}
    </section>
  );
}

export interface KeyEditorDialogProps {
  open: boolean;
  mode: KeyEditorMode;
  initial: KeyRecord | null;
  groups: readonly KeyGroup[];
  saving?: boolean;
  /** The back end's refusal of the last save, shown in the dialog where the user acted. */
  failure?: string | null;
  onClose: () => void;
  onCreate: (request: KeyRequest) => void;
  onUpdate: (request: KeyUpdateRequest) => void;
}

/** Creates or edits one key. What the user typed survives a background refresh of the groups. */
export function KeyEditorDialog({
  open,
  mode,
  initial,
  groups,
  saving = false,
  failure = null,
  onClose,
  onCreate,
  onUpdate,
}: KeyEditorDialogProps) {
  const { t, localize, language } = useI18n();
  const id = useId();
  const [form, setForm] = useState<KeyForm>(emptyKeyForm);
  const [family, setFamily] = useState<KeyFamily>('openai');
  const [problem, setProblem] = useState<KeyFormProblem | null>(null);
  const initialisedFor = useRef<string | null>(null);
  const nameRef = useRef<HTMLInputElement>(null);

  // The form is filled when the dialog opens or its target changes, never on a mere re-render.
  useEffect(() => {
    if (!open) {
      initialisedFor.current = null;
      return;
    }
    const mark = mode === 'edit' && initial ? `edit:${initial.id}` : 'create';
    if (initialisedFor.current === mark) return;
    initialisedFor.current = mark;
    setProblem(null);
    setForm(mode === 'edit' && initial ? formFromKey(initial, groups) : { ...emptyKeyForm });
    if (mode === 'create') setFamily(initialFamily(groups));
    window.setTimeout(() => nameRef.current?.focus(), 0);
  }, [open, mode, initial, groups]);

  // A family without any group gives way to the first group's family.
  useEffect(() => {
    if (!open || mode !== 'create' || groups.length === 0) return;
    if (groups.some((group) => groupFamily(group.platform) === family)) return;
    setFamily(groupFamily(groups[0].platform));
    setForm((current) => ({ ...current, groupId: null }));
  }, [open, mode, groups, family]);

  // A new key is kept for whole days from its creation: its date is chosen, and when it will
  // really stop working is shown. An edited key keeps the instant the update sends.
  const wholeDays = mode === 'create';
  const now = useNow(open && wholeDays && form.enableExpiration);
  const createdExpiry = wholeDays ? createdKeyExpiry(form, now) : null;

  const selectable = mode === 'edit' ? groups : groups.filter((group) => groupFamily(group.platform) === family);
  // The relay lists this key without a name: the field may stay empty, and the key is shown by its stand-in.
  const unnamed = mode === 'edit' && initial !== null && isUnnamedKey(initial);
  const set = <Field extends keyof KeyForm>(field: Field, value: KeyForm[Field]) => {
    setForm((current) => ({ ...current, [field]: value }));
    // Typing into the field at fault takes its message away.
    if (problem?.target === field) setProblem(null);
  };
  const toggle = (field: 'useCustomKey' | 'enableIpRestriction' | 'enableRateLimit' | 'enableExpiration') => {
    set(field, !form[field]);
    // A switched section may hide the field the message stands under.
    if (problem?.target) setProblem(null);
  };

  const submit = () => {
    const found = keyFormProblem(form, selectable, Date.now(), mode, !unnamed);
    if (found) {
      setProblem(found);
      return;
    }
    setProblem(null);
    const group = selectable.find((item) => item.id === form.groupId)!;
    const request = buildKeyRequest(form, group, Date.now());
    if (mode === 'edit' && initial) onUpdate({ ...request, id: initial.id });
    else onCreate(request);
  };

  const problemText = problem ? t(problem.message, { ...problem.params, ...(problem.field ? { field: t(problem.field) } : {}) }) : null;
  const errorId = (target: KeyFormTarget) => `${id}-${target}-error`;
  /** What a field's input carries when the problem is its own. */
  const invalid = (target: KeyFormTarget) =>
    problem?.target === target ? { 'aria-invalid': true as const, 'aria-describedby': errorId(target) } : {};
  /** The problem, under the field it belongs to. */
  const fieldError = (target: KeyFormTarget) =>
    problem?.target === target ? (
      <span id={errorId(target)} className="vp-field-error" role="alert" data-testid="key-editor-error" data-field={target}>
        {problemText}
      </span>
    ) : null;

  // The field at fault may sit outside the dialog's scrolled view: bring it in and put the cursor there.
  useEffect(() => {
    if (!problem?.target) return;
    const message = document.getElementById(errorId(problem.target));
    const control = document.querySelector<HTMLElement>(`[aria-describedby="${errorId(problem.target)}"]`);
    (control ?? message)?.scrollIntoView?.({ block: 'center' });
    message?.scrollIntoView?.({ block: 'nearest' });
    control?.focus({ preventScroll: true });
  }, [problem]);

  const field = (key: 'rateLimit5h' | 'rateLimit1d' | 'rateLimit7d', label: string) => (
    <label className="vp-field vp-field-tight">
      <span>{label}</span>
      <input
        className="vp-input"
        inputMode="decimal"
        placeholder="0"
        data-testid={`key-${key}`}
        value={form[key]}
        disabled={saving}
        onChange={(event) => set(key, event.target.value)}
        {...invalid(key)}
      />
      {fieldError(key)}
    </label>
  );

  // The form's own check first; else what the back end answered to the last save.
  // A field's own problem stands under the field; a problem of no field stands above the form.
  const shownProblem = problem ? (problem.target ? null : problemText) : failure ? localize(failure) : null;

  return (
    <Modal
      open={open}
      title={mode === 'edit' && initial ? `${t('editApiKey')} · ${keyDisplayName(initial, t)}` : mode === 'edit' ? t('editApiKey') : t('createApiKey')}
      onClose={onClose}
      testId="key-editor"
      footer={
        <>
          <button type="button" className="vp-btn" disabled={saving} data-testid="key-editor-cancel" onClick={onClose}>
            {t('cancel')}
          </button>
          <button type="button" className="vp-btn vp-btn-primary" disabled={saving} data-testid="key-editor-submit" onClick={submit}>
            {saving ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : null}
            {saving ? t('saving') : mode === 'edit' ? t('save') : t('create')}
          </button>
        </>
      }
    >
      <div className="vp-key-form">
        {shownProblem ? (
          <div className="vp-alert vp-alert-danger vp-alert-row" role="alert" data-testid="key-editor-error">
            <TriangleAlert size={14} aria-hidden="true" />
            <span className="vp-break-words">{shownProblem}</span>
          </div>
        ) : null}
        <div className="vp-field vp-field-tight">
          <label htmlFor={`${id}-name`} className="vp-key-label">
            {t('keyName')}
          </label>
          <input
            id={`${id}-name`}
            ref={nameRef}
            className="vp-input"
            placeholder={unnamed ? t('unnamedKey') : t('keyNamePlaceholder')}
            data-testid="key-name"
            value={form.name}
            disabled={saving}
            onChange={(event) => set('name', event.target.value)}
            {...invalid('name')}
          />
          {fieldError('name')}
          {unnamed ? (
            <span className="vp-key-help" data-testid="key-name-none">
              {t('keyNameNoneGiven')}
            </span>
          ) : null}
        </div>
        {mode === 'create' ? (
          <ProviderCards
            groups={groups}
            selected={family}
            disabled={saving}
            onSelect={(next) => {
              if (next === family) return;
              setFamily(next);
              set('groupId', null);
            }}
          />
        ) : null}
        <div className="vp-field vp-field-tight">
          <span className="vp-key-label">{t('keyGroup')}</span>
          <GroupPicker
            key={mode === 'create' ? family : 'all'}
            groups={selectable}
            value={form.groupId}
            disabled={saving}
            errorId={problem?.target === 'groupId' ? errorId('groupId') : undefined}
            onPick={(group) => set('groupId', group.id)}
          />
          {fieldError('groupId')}
        </div>
        {mode === 'edit' ? (
          <Section label={t('keyContentLabel')} help={t('keyContentReadOnly')} />
        ) : (
          <Section
            label={t('customKey')}
            help={t('customKeyHelp')}
            control={<Switch on={form.useCustomKey} label={t('customKey')} testId="key-custom-switch" disabled={saving} onToggle={() => toggle('useCustomKey')} />}
          >
            {form.useCustomKey ? (
              <input
                className="vp-input vp-mono"
                placeholder={`${relayKeyPrefix}...`}
                aria-label={t('customKey')}
                data-testid="key-custom-input"
                value={form.customKey}
                disabled={saving}
                onChange={(event) => set('customKey', event.target.value)}
                {...invalid('customKey')}
              />
            ) : null}
            {fieldError('customKey')}
          </Section>
        )}
        <Section
          label={t('ipRestriction')}
          help={t('ipRestrictionHelp')}
          control={<Switch on={form.enableIpRestriction} label={t('ipRestriction')} testId="key-ip-switch" disabled={saving} onToggle={() => toggle('enableIpRestriction')} />}
        >
          {form.enableIpRestriction ? (
            <div className="vp-key-subfields">
              <textarea
                className="vp-textarea vp-mono"
                rows={2}
                placeholder={t('ipAllowListPlaceholder')}
                aria-label={t('ipAllowListPlaceholder')}
                data-testid="key-ip-allow"
                value={form.ipWhitelist}
                disabled={saving}
                onChange={(event) => set('ipWhitelist', event.target.value)}
                {...invalid('ipWhitelist')}
              />
              {fieldError('ipWhitelist')}
              <textarea
                className="vp-textarea vp-mono"
                rows={2}
                placeholder={t('ipDenyListPlaceholder')}
                aria-label={t('ipDenyListPlaceholder')}
                data-testid="key-ip-deny"
                value={form.ipBlacklist}
                disabled={saving}
                onChange={(event) => set('ipBlacklist', event.target.value)}
                {...invalid('ipBlacklist')}
              />
              {fieldError('ipBlacklist')}
            </div>
          ) : null}
        </Section>
        <div className="vp-field vp-field-tight">
          <label htmlFor={`${id}-quota`} className="vp-key-label">
            {t('keyQuotaLabel')}
          </label>
          <div className="vp-input-prefix">
            <span>$</span>
            <input
              id={`${id}-quota`}
              className="vp-input"
              inputMode="decimal"
              placeholder={t('keyQuotaPlaceholder')}
              data-testid="key-quota"
              value={form.quota}
              disabled={saving}
              onChange={(event) => set('quota', event.target.value)}
              {...invalid('quota')}
            />
          </div>
          {fieldError('quota')}
          <span className="vp-key-help">{t('keyQuotaHelp')}</span>
        </div>
        <Section
          label={t('rateLimits')}
          help={t('rateLimitHelp')}
          control={<Switch on={form.enableRateLimit} label={t('rateLimits')} testId="key-rate-switch" disabled={saving} onToggle={() => toggle('enableRateLimit')} />}
        >
          {form.enableRateLimit ? (
            <div className="vp-rate-grid">
              {field('rateLimit5h', t('rateLimit5h'))}
              {field('rateLimit1d', t('rateLimit1d'))}
              {field('rateLimit7d', t('rateLimit7d'))}
            </div>
          ) : null}
        </Section>
        <Section
          label={t('keyExpiryLabel')}
          help={t('keyExpiryHelp')}
          control={<Switch on={form.enableExpiration} label={t('keyExpiryLabel')} testId="key-expiry-switch" disabled={saving} onToggle={() => toggle('enableExpiration')} />}
        >
          {form.enableExpiration ? (
            <input
              type={wholeDays ? 'date' : 'datetime-local'}
              className="vp-input"
              aria-label={t('expirationDate')}
              data-testid="key-expiry-input"
              value={form.expiresAt}
              min={wholeDays ? earliestExpiryDate(now) : undefined}
              disabled={saving}
              onChange={(event) => set('expiresAt', event.target.value)}
              {...invalid('expiresAt')}
            />
          ) : null}
          {fieldError('expiresAt')}
          {createdExpiry !== null && problem?.target !== 'expiresAt' ? (
            <span className="vp-key-help" role="status" data-testid="key-expiry-result">
              {t('keyExpiryWholeDays', { when: formatDateTimeToMinute(createdExpiry, language) })}
            </span>
          ) : null}
        </Section>
      </div>
    </Modal>
  );
}
