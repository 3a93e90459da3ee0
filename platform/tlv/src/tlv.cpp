// tlv: implementation follows.
