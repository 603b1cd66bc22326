const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// Something before the "@", and after it a dot with something on both sides.
export function isValidEmail(email: string): boolean {
  return EMAIL_PATTERN.test(email);
}
