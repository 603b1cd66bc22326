import type { MessageKey } from '../../i18n/messages';
import { isValidEmail } from '../auth/isValidEmail';

export type RegisterField = 'firstName' | 'lastName' | 'email' | 'password' | 'confirmPassword';
export type RegisterValues = Readonly<Record<RegisterField, string>>;
export type RegisterErrors = Partial<Record<RegisterField, MessageKey>>;

// Every rule is checked, so each failing field gets its own message at once.
export function validateRegistration(values: RegisterValues): RegisterErrors {
  const errors: RegisterErrors = {};
  if (values.firstName.trim() === '') errors.firstName = 'register.error.firstNameRequired';
  if (values.lastName.trim() === '') errors.lastName = 'register.error.lastNameRequired';
  const email = values.email.trim();
  if (email === '') errors.email = 'register.error.emailRequired';
  else if (!isValidEmail(email)) errors.email = 'register.error.invalidEmail';
  if (values.password.length === 0) errors.password = 'register.error.passwordRequired';
  else if (values.password.trim().length < 6) errors.password = 'register.error.passwordTooShort';
  if (values.confirmPassword.length === 0) errors.confirmPassword = 'register.error.confirmPasswordRequired';
  else if (values.confirmPassword !== values.password) errors.confirmPassword = 'register.error.passwordMismatch';
  return errors;
}
