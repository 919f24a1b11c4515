// The checks of the password sign-in form, made before any command is called.
import type { DictionaryKey } from '../../i18n';

export interface PasswordForm {
  email: string;
  password: string;
  totp: string;
}

const emailShape = /^\S+@\S+\.\S+$/;
const codeShape = /^[0-9]{6}$/;

/** A code the relay can take: exactly six ASCII digits once trimmed. */
export const isValidTotpCode = (code: string): boolean => codeShape.test(code.trim());

/**
 * The first failed check of the form, as a dictionary key, or null. With a pending second factor
 * only the code counts; without one the password must have six characters and a typed code must
 * be valid.
 */
export function passwordFormProblem(form: PasswordForm, secondFactorPending: boolean): DictionaryKey | null {
  if (!emailShape.test(form.email.trim())) return 'invalidEmail';
  if (secondFactorPending) return isValidTotpCode(form.totp) ? null : 'totpCodeInvalid';
  if (form.password.trim().length < 6) return 'passwordTooShort';
  if (form.totp.trim() !== '' && !isValidTotpCode(form.totp)) return 'totpCodeInvalid';
  return null;
}
