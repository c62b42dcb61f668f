export const shared = "same bytes";
