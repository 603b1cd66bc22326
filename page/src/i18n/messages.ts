import enMessages from './messages/en-US.json';

// The English file is the reference: every other dictionary has its keys, and a view that names
// a key outside it does not type-check.
export type MessageKey = keyof typeof enMessages;
export type Messages = Readonly<Record<MessageKey, string>>;

export const EN_MESSAGES: Messages = enMessages;
