// Normalisers of the account and session replies (sign-in, pairing, session restore).
import { asObject, finiteOr, isObject, present, text, textOrNull } from './jsonValues';
import type { DesktopLoginPoll, DesktopLoginStart, PasswordLoginResult, RedeemResult, Session, UserSummary } from './types';

/** The user fields a reply holds, converted; absent fields stay absent so a merge keeps the stored ones. */
export function normalizeUserPatch(reply: unknown): Partial<UserSummary> {
  const record = asObject(reply);
  const patch: Partial<UserSummary> = {};
  if (present(record.id)) patch.id = finiteOr(record.id, 0);
  if (present(record.email)) patch.email = text(record.email);
  if (present(record.username)) patch.username = text(record.username);
  if (present(record.balance)) patch.balance = finiteOr(record.balance, 0);
  if (present(record.status)) patch.status = text(record.status);
  return patch;
}

/** A redeem answer; the two optional numbers only when the answer holds numbers there. */
export function normalizeRedeemResult(reply: unknown): RedeemResult {
  const record = asObject(reply);
  const result: RedeemResult = { message: text(record.message), type: text(record.type), value: finiteOr(record.value, 0) };
  if (typeof record.newBalance === 'number' && Number.isFinite(record.newBalance)) result.newBalance = record.newBalance;
  if (typeof record.newConcurrency === 'number' && Number.isFinite(record.newConcurrency)) {
    result.newConcurrency = record.newConcurrency;
  }
  return result;
}

export function normalizeUser(reply: unknown): UserSummary {
  return { id: 0, email: '', username: '', balance: 0, status: '', ...normalizeUserPatch(reply) };
}

/** A session record, or null when the reply is none or has no user. */
export function normalizeSession(reply: unknown): Session | null {
  if (!isObject(reply) || !isObject(reply.user)) return null;
  const session: Session = { user: normalizeUser(reply.user) };
  if (typeof reply.expiresAt === 'string') session.expiresAt = reply.expiresAt;
  return session;
}

export function normalizePasswordLogin(reply: unknown): PasswordLoginResult {
  const record = asObject(reply);
  return {
    authenticated: record.authenticated === true,
    requires2fa: record.requires2fa === true,
    tempToken: textOrNull(record.tempToken),
    userEmailMasked: textOrNull(record.userEmailMasked),
    session: normalizeSession(record.session),
  };
}

export function normalizeDesktopLoginStart(reply: unknown): DesktopLoginStart {
  const record = asObject(reply);
  return {
    flowId: text(record.flowId),
    userCode: text(record.userCode),
    verificationUrl: text(record.verificationUrl),
    expiresIn: finiteOr(record.expiresIn, 0),
    pollInterval: finiteOr(record.pollInterval, 0),
  };
}

export function normalizeDesktopLoginPoll(reply: unknown): DesktopLoginPoll {
  const record = asObject(reply);
  return {
    status: text(record.status),
    session: normalizeSession(record.session),
    message: present(record.message) ? text(record.message) : null,
    pollInterval: finiteOr(record.pollInterval, null),
    retryable: record.retryable === true,
  };
}
